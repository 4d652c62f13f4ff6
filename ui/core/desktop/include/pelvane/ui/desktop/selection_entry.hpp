#pragma once
// One entry of a send selection as the desktop services produce it: a dropped path, a staged
// text or image. The shell turns it into the engine client's SelectedFileMetadata.

#include <QString>

#include <optional>

namespace pelvane::ui::desktop {

struct SelectionEntry {
    QString path;
    QString displayName;
    qint64 size = 0;
    bool isDirectory = false;
    bool isText = false;
    bool isClipboard = false;
    std::optional<QString> textSourceTitle;
};

// A failure with the dotted or snake_case code that callers branch on.
struct SelectionError {
    QString code;
    QString message;
};

}  // namespace pelvane::ui::desktop
