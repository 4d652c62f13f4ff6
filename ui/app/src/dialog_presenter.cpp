/*
 * Lets C++ code ask for files or a folder while the receiver of its signals shows the panel, by
 * storing the callback, emitting a signal and taking the callback out again before it is answered,
 * so that each runs at most once.
 */
#include <pelvane/app/dialog_presenter.hpp>

namespace pelvane::app {

void QmlDialogPresenter::openFiles(std::function<void(std::optional<QStringList>)> done) {
    // A panel already open answers the earlier request with a cancel.
    if (auto earlier = std::exchange(files_, nullptr)) earlier(std::nullopt);
    files_ = std::move(done);
    emit filesRequested();
}

void QmlDialogPresenter::openFolder(std::function<void(std::optional<QString>)> done) {
    if (auto earlier = std::exchange(folder_, nullptr)) earlier(std::nullopt);
    folder_ = std::move(done);
    emit folderRequested();
}

void QmlDialogPresenter::filesChosen(const QList<QUrl>& urls) {
    QStringList paths;
    // URLs that are not local are dropped; if none is left, the answer is a cancel, not an empty
    // list.
    for (const QUrl& url : urls)
        if (url.isLocalFile()) paths << url.toLocalFile();
    if (auto done = std::exchange(files_, nullptr)) done(paths.isEmpty() ? std::nullopt : std::optional(paths));
}

void QmlDialogPresenter::folderChosen(const QUrl& url) {
    if (auto done = std::exchange(folder_, nullptr))
        done(url.isLocalFile() ? std::optional(url.toLocalFile()) : std::nullopt);
}

void QmlDialogPresenter::cancelled() {
    if (auto done = std::exchange(files_, nullptr)) done(std::nullopt);
    if (auto done = std::exchange(folder_, nullptr)) done(std::nullopt);
}

}  // namespace pelvane::app
