#pragma once
// The open panels for files and folders, shown by QML's FileDialog and FolderDialog: the
// file selection gateway asks, the view opens the panel and answers here.

#include <pelvane/ui/files/file_selection.hpp>

#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>

namespace pelvane::app {

class QmlDialogPresenter : public QObject, public ui::files::DialogPresenter {
    Q_OBJECT

public:
    using QObject::QObject;

    void openFiles(std::function<void(std::optional<QStringList>)> done) override;
    void openFolder(std::function<void(std::optional<QString>)> done) override;

    Q_INVOKABLE void filesChosen(const QList<QUrl>& urls);
    Q_INVOKABLE void folderChosen(const QUrl& url);
    Q_INVOKABLE void cancelled();

signals:
    void filesRequested();
    void folderRequested();

private:
    std::function<void(std::optional<QStringList>)> files_;
    std::function<void(std::optional<QString>)> folder_;
};

}  // namespace pelvane::app
