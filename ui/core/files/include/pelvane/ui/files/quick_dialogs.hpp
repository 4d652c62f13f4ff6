#pragma once
// The platform's open panels as Qt Quick dialogs (QtQuick.Dialogs FileDialog and FolderDialog),
// shown over a window of the given QML engine. GUI thread only.

#include <pelvane/ui/files/file_selection.hpp>

#include <QPointer>

class QQmlEngine;
class QWindow;

namespace pelvane::ui::files {

class QuickDialogPresenter final : public DialogPresenter {
public:
    QuickDialogPresenter(QQmlEngine& engine, QWindow* parentWindow);
    void openFiles(std::function<void(std::optional<QStringList>)> done) override;
    void openFolder(std::function<void(std::optional<QString>)> done) override;

    // The dialog on screen, if any (tests accept or reject it).
    QObject* currentDialog() const { return m_current; }

private:
    QObject* create(const char* source);

    QQmlEngine& m_engine;
    QPointer<QWindow> m_window;
    QPointer<QObject> m_current;
};

}  // namespace pelvane::ui::files
