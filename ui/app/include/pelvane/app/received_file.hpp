#pragma once
// Opening a received file: only a regular file without an exec bit and of no executable,
// script, desktop-entry or shared-library type goes to its default application; anything
// else is shown in the file manager instead. Nothing received is ever run.

#include <QString>

namespace pelvane::app {

enum class ReceivedFileKind { missing, runnable, document };

// Reads the file's mode and first bytes; run it off the GUI thread.
ReceivedFileKind classifyReceivedFile(const QString& path);
bool openWithDefaultApplication(const QString& path);

}  // namespace pelvane::app
