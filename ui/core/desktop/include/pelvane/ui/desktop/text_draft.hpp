#pragma once
// Texts travel as files: a typed or pasted text is staged under "outgoing-text" in the
// application-support directory, with a unique name and a short title from its first line.
// These functions do file I/O; callers run them off the GUI thread.

#include <pelvane/ui/desktop/selection_entry.hpp>

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>
#include <variant>

namespace pelvane::ui::desktop {

inline constexpr qint64 max_text_bytes = 1'048'576;
inline constexpr const char* text_staging_folder = "outgoing-text";
inline constexpr const char* clipboard_staging_folder = "outgoing-clipboard";

// "Text-20260115-093012-045120-0a1b2c3d.txt" in local time; `microsecond` is the sub-second
// part in microseconds (negative: the time's milliseconds). Throws std::out_of_range naming
// "randomSuffix" for a suffix outside 0..4294967295.
QString createTextTransferFileName(const QDateTime& time, qint64 randomSuffix, int microsecond = -1);
// The same with the current time and 32 random bits from the system's secure generator.
QString newTextTransferFileName();

// Stages the text as UTF-8 in "<supportDirectory>/outgoing-text" (0700), the file created
// exclusively with mode 0600 and synced. Fails with "text.empty", "text.too_large",
// "text.name_unavailable" (8 generated names taken) or "text.write_failed"; a failed write
// leaves no file behind.
std::variant<SelectionEntry, SelectionError> stageTextTransferDraft(
    const QString& supportDirectory, const QString& text, bool isClipboard = false,
    const std::function<QString()>& generateFileName = newTextTransferFileName);

// The title of a staged text: its first non-blank line, blanks collapsed, at most 20 code
// points, without control or direction characters; none when there is no such line or the
// file is not an absolute path to a readable regular file with valid UTF-8.
std::optional<QString> textSourceTitle(const QString& path);

// Ensures a staging folder in the support directory exists with mode 0700; its path or empty.
QString ensureStagingFolder(const QString& supportDirectory, const char* folder);

}  // namespace pelvane::ui::desktop
