#pragma once
// The UI's side of "pelvane/screenshot": captures, the global hotkey, the permission
// settings and the host's permission event. Every outcome is a status.

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/desktop/hotkey_binding.hpp>
#include <pelvane/ui/desktop/selection_entry.hpp>

#include <QObject>

#include <functional>
#include <optional>

namespace pelvane::ui::desktop {

struct ScreenshotCaptureResult {
    enum class Status { captured, saved, cancelled, permissionDenied, busy, unsupported, tooLarge, error };
    Status status = Status::error;
    std::optional<QString> path;
    std::optional<QString> displayName;
    std::optional<qint64> size;
    std::optional<qint64> width;
    std::optional<qint64> height;
    std::optional<QString> code;
};
ScreenshotCaptureResult parseScreenshotCaptureResult(const channels::Value* map);
// A captured screenshot as a clipboard entry; none unless captured with a path, a name and a size.
std::optional<SelectionEntry> screenshotResultToSelection(const ScreenshotCaptureResult& result);

enum class HotkeyRegistrationStatus { registered, conflict, invalid, unsupported, failed };

class ScreenshotGateway : public QObject {
    Q_OBJECT

public:
    explicit ScreenshotGateway(channels::Endpoint& ui, QObject* parent = nullptr);
    ~ScreenshotGateway() override;

    virtual void startCapture(bool hideMainWindow, bool stageForSend, const QString& stagingDir,
                              std::function<void(ScreenshotCaptureResult)> done);
    virtual void registerHotkey(const HotkeyBinding& binding, std::function<void(HotkeyRegistrationStatus)> done);
    virtual void unregisterHotkey(std::function<void()> done = {});
    virtual void openPermissionSettings();

signals:
    void permissionDenied();

private:
    channels::Endpoint* ui_;
};

}  // namespace pelvane::ui::desktop
