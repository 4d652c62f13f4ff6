#pragma once
// PNG files staged for sending in the folder the UI names: written under a ".partial" name,
// forced to disk and renamed into place, so a file has its final name only when complete.
// Any thread; no shared state.

#include <pelvane/channels/value.hpp>

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace pelvane::host::screenshot {

// "Clipboard-YYYYMMDD-HHMMSS-uuuuuu-xxxxxxxx.png": local time to the microsecond and 32 random bits.
QString makeClipboardFileName(const QDateTime& localTime, int microseconds, quint32 random);

// Writes bytes that already are a PNG file. Answers {"status": "ok", "path", "displayName",
// "size"} or {"status": "error", "code": "write_failed"}; the folder is created when missing,
// nothing that exists is overwritten and no ".partial" file is left behind.
channels::Value writeStagedPng(const QByteArray& data, const QString& stagingDir);

}  // namespace pelvane::host::screenshot
