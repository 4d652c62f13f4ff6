#pragma once
// The UI's side of "pelvane/desktop" for window, folder and network matters. No call fails
// towards its caller: a missing host handler and every host error are dropped. Host events
// ("event" calls) arrive as desktopEvent signals on the GUI thread.

#include <pelvane/channels/messenger.hpp>

#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>

namespace pelvane::ui::desktop {

struct DesktopEvent {
    enum class Type { filesDropped, openPathsReady, networkChanged, resumed, firewallAllowed, firewallStatusChanged };
    Type type = Type::networkChanged;
    QStringList paths;                // filesDropped only
    std::optional<bool> restricted;   // firewallStatusChanged only
};

// An event from the host's "event" map; none for anything this side does not know.
std::optional<DesktopEvent> parseDesktopEvent(const channels::Value& arguments);

class DesktopIntegration : public QObject {
    Q_OBJECT

public:
    // Installs the handler of host calls on "pelvane/desktop" of `ui`.
    explicit DesktopIntegration(channels::Endpoint& ui, QObject* parent = nullptr);
    ~DesktopIntegration() override;

    void configure(int listenerPort, const QString& receiveDirectory, std::function<void()> done = {});
    void setWindowTitle(const QString& title, std::function<void()> done = {});
    Q_INVOKABLE void openReceiveDirectory(const QString& path);
    Q_INVOKABLE void revealPath(const QString& path);
    Q_INVOKABLE void openNetworkHelp();
    QStringList consumeOpenPaths() const { return {}; }  // the host never has open paths

    channels::Endpoint& endpoint() const { return *ui_; }

signals:
    void desktopEvent(const pelvane::ui::desktop::DesktopEvent& event);

private:
    void invoke(const std::string& method, const channels::Value& arguments, std::function<void()> done);
    channels::Endpoint* ui_;
};

}  // namespace pelvane::ui::desktop

Q_DECLARE_METATYPE(pelvane::ui::desktop::DesktopEvent)
