/*
 * Builds a Qt Quick dialog from a short QML source for each call, shows it and hands the chosen
 * local paths to the caller. create() installs the translations and sets up the dialog; a
 * DialogWatcher is attached before "open" is invoked, so no answer is missed. The watcher passes
 * the dialog to a lambda that reads the choice, then schedules the dialog's deletion. The Qt
 * translator is shared by all presenters in the process.
 */
#include <pelvane/ui/files/quick_dialogs.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QQmlComponent>
#include <QTranslator>
#include <QQmlEngine>
#include <QUrl>
#include <QWindow>

namespace pelvane::ui::files {

namespace {

const char* const kFilesDialog = "import QtQuick.Dialogs\nFileDialog { fileMode: FileDialog.OpenFiles }\n";
const char* const kFolderDialog = "import QtQuick.Dialogs\nFolderDialog {}\n";

// Answers once for one dialog, then lets it go.
class DialogWatcher : public QObject {
    Q_OBJECT
public:
    // The dialog is the watcher's parent, so deleting the dialog frees both and the callers need
    // not keep the pointer.
    DialogWatcher(QObject* dialog, std::function<void(QObject* dialog, bool accepted)> done)
        : QObject(dialog), m_done(std::move(done)) {
        // The dialog's type is known only to QML, so its signals are connected by name at run
        // time.
        connect(dialog, SIGNAL(accepted()), this, SLOT(onAccepted()));
        connect(dialog, SIGNAL(rejected()), this, SLOT(onRejected()));
    }

public slots:
    void onAccepted() { finish(true); }
    void onRejected() { finish(false); }

private:
    void finish(bool accepted) {
        if (!m_done) return;
        auto done = std::move(m_done);
        m_done = nullptr;
        // The callback still reads the dialog's properties, so it runs before the deletion. That
        // is deferred because this code runs inside a signal of the dialog itself.
        done(parent(), accepted);
        parent()->deleteLater();
    }
    std::function<void(QObject*, bool)> m_done;
};

// Qt's own texts (the Open button and the like) in the UI's language, where installed.
void useQtTranslations(const QString& localeName) {
    static QString installed;
    static QTranslator* translator = nullptr;
    if (localeName == installed) return;
    // Recorded before loading, so a locale without installed translations is not tried again for
    // every panel.
    installed = localeName;
    if (translator) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
        translator = nullptr;
    }
    if (localeName.isEmpty()) return;
    auto* next = new QTranslator;
    if (next->load(QLocale(localeName), QStringLiteral("qtbase"), QStringLiteral("_"),
                   QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(next);
        // installTranslator takes no ownership, so the pointer is kept to remove and delete the
        // translator when the locale changes.
        translator = next;
    } else {
        delete next;
    }
}

}  // namespace

QuickDialogPresenter::QuickDialogPresenter(QQmlEngine& engine, QWindow* parentWindow, DialogTextsLookup texts)
    : m_engine(engine), m_texts(std::move(texts)), m_window(parentWindow) {}

QObject* QuickDialogPresenter::create(const char* source, bool directory) {
    const DialogTexts texts = m_texts ? m_texts() : DialogTexts{};
    // Done before the dialog is created, so that its labels are looked up in the new language.
    useQtTranslations(texts.localeName);
    QQmlComponent component(&m_engine);
    component.setData(source, QUrl());
    QObject* dialog = component.create();
    if (!dialog) return nullptr;
    if (m_window) dialog->setProperty("parentWindow", QVariant::fromValue(m_window.data()));
    // Not the process's working folder: the user's own.
    dialog->setProperty("currentFolder", QUrl::fromLocalFile(QDir::homePath()));
    const QString title = directory ? texts.folderTitle : texts.filesTitle;
    // Empty texts are not set, which leaves the dialog's own defaults in place.
    if (!title.isEmpty()) dialog->setProperty("title", title);
    if (!texts.cancel.isEmpty()) dialog->setProperty("rejectLabel", texts.cancel);
    // A QPointer, so it becomes null by itself once the watcher's deletion takes effect.
    m_current = dialog;
    return dialog;
}

void QuickDialogPresenter::openFiles(std::function<void(std::optional<QStringList>)> done) {
    QObject* dialog = create(kFilesDialog, false);
    if (!dialog) {
        done(std::nullopt);
        return;
    }
    new DialogWatcher(dialog, [done](QObject* d, bool accepted) {
        if (!accepted) return done(std::nullopt);
        QList<QUrl> urls = d->property("selectedFiles").value<QList<QUrl>>();
        // If the list is empty, the single-file property is used when it holds a valid URL.
        if (urls.isEmpty() && d->property("selectedFile").toUrl().isValid()) urls << d->property("selectedFile").toUrl();
        QStringList paths;
        for (const QUrl& url : urls)
            if (url.isLocalFile()) paths << url.toLocalFile();
        // Accepting without a local file answers an empty list, unlike the none of a cancel.
        done(paths);
    });
    QMetaObject::invokeMethod(dialog, "open");
}

void QuickDialogPresenter::openFolder(std::function<void(std::optional<QString>)> done) {
    QObject* dialog = create(kFolderDialog, true);
    if (!dialog) {
        done(std::nullopt);
        return;
    }
    new DialogWatcher(dialog, [done](QObject* d, bool accepted) {
        const QUrl url = d->property("selectedFolder").toUrl();
        // A folder that is not local has no path to give, so it is answered as a cancel.
        if (!accepted || !url.isLocalFile()) return done(std::nullopt);
        done(url.toLocalFile());
    });
    QMetaObject::invokeMethod(dialog, "open");
}

}  // namespace pelvane::ui::files

#include "quick_dialogs.moc"
