#pragma once
// The platform's open panels as Qt Quick dialogs (QtQuick.Dialogs FileDialog and FolderDialog),
// shown over a window of the given QML engine, opened in the home folder, with the UI
// language's title and cancel label and Qt's own texts in that language where Qt's
// translations are installed. GUI thread only.

#include <pelvane/ui/files/file_selection.hpp>
#include <pelvane/ui/files/portal_dialogs.hpp>

#include <QPointer>

class QQmlEngine;
class QWindow;

namespace pelvane::ui::files {

class QuickDialogPresenter final : public DialogPresenter {
public:
    QuickDialogPresenter(QQmlEngine& engine, QWindow* parentWindow, DialogTextsLookup texts = {});
    void openFiles(std::function<void(std::optional<QStringList>)> done) override;
    void openFolder(std::function<void(std::optional<QString>)> done) override;

    // The dialog on screen, if any (tests accept or reject it).
    QObject* currentDialog() const { return m_current; }

private:
    QObject* create(const char* source, bool directory);

    QQmlEngine& m_engine;
    DialogTextsLookup m_texts;
    QPointer<QWindow> m_window;
    QPointer<QObject> m_current;
};

}  // namespace pelvane::ui::files
