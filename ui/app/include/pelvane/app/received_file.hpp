#pragma once
// Opening a received file: only a regular file without an exec bit and of no executable,
// script, desktop-entry or shared-library type goes to its default application; anything
// else is shown in the file manager instead. Nothing received is ever run.

#include <QString>

#include <optional>

namespace pelvane::app {

enum class ReceivedFileKind { missing, runnable, document };

// Reads the file's mode and first bytes; run it off the GUI thread.
ReceivedFileKind classifyReceivedFile(const QString& path);
bool openWithDefaultApplication(const QString& path);

// The stored text of a text transfer: read until the end of the file or 1,048,577 bytes; shown
// only when it holds 1 to 1,048,576 bytes, exactly `expectedBytes`, of valid UTF-8.
std::optional<QString> loadTransferText(const QString& path, qint64 expectedBytes);

}  // namespace pelvane::app
