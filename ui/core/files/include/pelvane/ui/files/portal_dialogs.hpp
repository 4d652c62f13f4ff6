#pragma once
// The desktop's own open panels through the XDG desktop portal: the application calls
// org.freedesktop.portal.FileChooser on the session bus itself (Qt reaches the portal only
// through a platform theme). OpenFile answers with a Request object whose Response signal
// carries the chosen URIs. Where no portal answers the call, the fallback presenter (Qt's own
// dialog) is shown instead. GUI thread only; nothing here waits for the bus.

#include <pelvane/ui/files/file_selection.hpp>

#include <QDBusConnection>
#include <QPointer>
#include <QWindow>

#include <functional>

namespace pelvane::ui::files {

// The panels' texts in the UI's language: the portal has no language option, so the title is
// where the chosen language shows; the fallback dialog takes all of them.
struct DialogTexts {
    QString filesTitle;
    QString folderTitle;
    QString cancel;
    QString localeName;  // a UI locale name ("de", "pt_BR"); Qt's own texts follow it where installed
};
using DialogTextsLookup = std::function<DialogTexts()>;

// The portal's name for a window: "x11:" and the window id in hexadecimal on an X server;
// empty elsewhere (no parent).
QString portalParentWindow(const QString& platformName, quintptr windowId);

// The local paths of the chosen URIs, in order; URIs that are not local files are left out.
QStringList localPathsOfUris(const QStringList& uris);

class PortalDialogPresenter final : public DialogPresenter {
public:
    // `bus`: the session bus (a test's private one); `fallback` shows Qt's dialog.
    PortalDialogPresenter(QDBusConnection bus, DialogPresenter& fallback, QWindow* parentWindow, DialogTextsLookup texts);

    void openFiles(std::function<void(std::optional<QStringList>)> done) override;
    void openFolder(std::function<void(std::optional<QString>)> done) override;

private:
    // Answers the chosen paths, none when cancelled; `fallback` runs when no portal answered.
    void open(bool directory, std::function<void(std::optional<QStringList>)> done, std::function<void()> fallback);

    QDBusConnection m_bus;
    DialogPresenter& m_fallback;
    QPointer<QWindow> m_window;
    DialogTextsLookup m_texts;
};

}  // namespace pelvane::ui::files
