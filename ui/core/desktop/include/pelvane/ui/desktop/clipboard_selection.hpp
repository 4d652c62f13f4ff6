#pragma once
// The clipboard turned into a send selection: an image the host staged, the files it names,
// or else its plain text staged as a draft. Never fails: every outcome is a status.

#include <pelvane/ui/desktop/clipboard_gateway.hpp>
#include <pelvane/ui/desktop/selection_entry.hpp>

#include <QObject>

#include <functional>
#include <optional>
#include <vector>

namespace pelvane::ui::desktop {

struct ClipboardSelectionResult {
    enum class Status { ok, empty, unsupportedFiles, tooLarge, denied, error };
    Status status = Status::empty;
    std::vector<SelectionEntry> selection;
    std::optional<QString> stagedPath;
    std::optional<QString> code;
};

class ClipboardSelectionLoader : public QObject {
    Q_OBJECT

public:
    struct Functions {
        std::function<QString()> supportDirectory;         // empty text: unavailable
        std::function<std::optional<QString>()> readPlainText;  // none: nothing, or a failure below
        std::function<bool()> plainTextFailed;             // optional: the last read failed
        std::function<QString()> newFileName;              // default: newTextTransferFileName
    };

    ClipboardSelectionLoader(ClipboardGateway& gateway, Functions functions, QObject* parent = nullptr);

    void load(std::function<void(ClipboardSelectionResult)> done);

private:
    void fromText(const QString& support, std::function<void(ClipboardSelectionResult)> done);

    ClipboardGateway* gateway_;
    Functions functions_;
};

}  // namespace pelvane::ui::desktop
