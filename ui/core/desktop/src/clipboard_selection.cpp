/*
 * Turns the current clipboard content into a selection of entries. The gateway is asked first, and
 * its status decides the route: a staged image becomes one entry, copied files go through the drop
 * metadata check, and no image leads on to plain text, which is staged as a draft. File checks and
 * draft writing run through runOffThread. Failures come back through the same callback as a status
 * with a code.
 */
#include <pelvane/ui/desktop/clipboard_selection.hpp>
#include <pelvane/ui/desktop/drop_metadata.hpp>
#include <pelvane/ui/desktop/off_thread.hpp>
#include <pelvane/ui/desktop/text_draft.hpp>

#include <QDir>

namespace pelvane::ui::desktop {

using Status = ClipboardSelectionResult::Status;

namespace {

ClipboardSelectionResult with(Status status, const QString& code) {
    ClipboardSelectionResult r;
    r.status = status;
    r.code = code;
    return r;
}

}  // namespace

// Only newFileName gets a default. The other functions may stay empty and are tested before each
// use.
ClipboardSelectionLoader::ClipboardSelectionLoader(ClipboardGateway& gateway, Functions functions, QObject* parent)
    : QObject(parent), gateway_(&gateway), functions_(std::move(functions)) {
    if (!functions_.newFileName) functions_.newFileName = newTextTransferFileName;
}

// Without a support directory nothing can be staged, so load() answers at once, before the
// clipboard is touched. On that route done runs inside the call.
void ClipboardSelectionLoader::load(std::function<void(ClipboardSelectionResult)> done) {
    const QString support = functions_.supportDirectory ? functions_.supportDirectory() : QString();
    if (support.isEmpty()) return done(with(Status::error, QStringLiteral("support_unavailable")));
    const QString staging = QDir(support).filePath(QString::fromLatin1(clipboard_staging_folder));
    gateway_->readClipboardImage(staging, [this, support, done = std::move(done)](ClipboardImageReadResult read) mutable {
        using Read = ClipboardImageReadResult::Status;
        switch (read.status) {
        case Read::ok: {
            ClipboardSelectionResult r;
            r.status = Status::ok;
            SelectionEntry e;
            e.path = read.path;
            e.displayName = read.displayName;
            e.size = read.size;
            e.isClipboard = true;
            r.selection.push_back(e);
            // Set for images and text drafts but not for copied files, whose paths come from the
            // reply itself. It lets a caller tell staged content from files that merely were
            // selected.
            r.stagedPath = read.path;
            return done(r);
        }
        case Read::files:
            // The check makes a file system call per path and could block the UI, so it gets its
            // own copy of the list and runs elsewhere.
            runOffThread(this, [paths = read.paths] { return loadDesktopDropMetadata(paths); },
                         [done = std::move(done)](std::variant<std::vector<SelectionEntry>, SelectionError> loaded) {
                             // "selection_limit" covers zero paths as well as too many, but a
                             // files reply holds at least one path, so here it can only mean too
                             // many.
                             if (auto* error = std::get_if<SelectionError>(&loaded))
                                 return done(error->code == u"selection_limit"
                                                 ? with(Status::tooLarge, QStringLiteral("too_many_files"))
                                                 : with(Status::error, QStringLiteral("desktop_files_failed")));
                             ClipboardSelectionResult r;
                             r.status = Status::ok;
                             r.selection = std::get<std::vector<SelectionEntry>>(std::move(loaded));
                             done(r);
                         });
            return;
        case Read::noImage:
            return fromText(support, std::move(done));
        case Read::unsupportedFiles:
            return done(with(Status::unsupportedFiles, QStringLiteral("unsupported_files")));
        case Read::tooLarge:
            return done(with(Status::tooLarge, read.code.value_or(QStringLiteral("too_large"))));
        case Read::denied:
            return done(with(Status::denied, read.code.value_or(QStringLiteral("denied"))));
        case Read::error:
            return done(with(Status::error, read.code.value_or(QStringLiteral("failed"))));
        }
    });
}

// Tells a failed read from an empty clipboard: missing text is an error only if plainTextFailed
// confirms it, otherwise it is reported as empty.
void ClipboardSelectionLoader::fromText(const QString& support, std::function<void(ClipboardSelectionResult)> done) {
    const std::optional<QString> text = functions_.readPlainText ? functions_.readPlainText() : std::nullopt;
    if (!text && functions_.plainTextFailed && functions_.plainTextFailed())
        return done(with(Status::error, QStringLiteral("text_read_failed")));
    if (!text || text->isEmpty()) return done(with(Status::empty, QStringLiteral("empty")));
    // The limit counts UTF-8 bytes, not QString units: "é" is one unit but two bytes.
    const qsizetype bytes = text->toUtf8().size();
    if (bytes == 0) return done(with(Status::empty, QStringLiteral("empty")));
    if (bytes > max_text_bytes) return done(with(Status::tooLarge, QStringLiteral("text_too_large")));
    // Copied so that the worker does not reach into functions_ through this from another thread.
    auto name = functions_.newFileName;
    runOffThread(this, [support, text = *text, name] { return stageTextTransferDraft(support, text, true, name); },
                 [done = std::move(done)](std::variant<SelectionEntry, SelectionError> staged) {
                     if (std::holds_alternative<SelectionError>(staged))
                         return done(with(Status::error, QStringLiteral("draft_failed")));
                     ClipboardSelectionResult r;
                     r.status = Status::ok;
                     r.selection.push_back(std::get<SelectionEntry>(staged));
                     r.stagedPath = r.selection.front().path;
                     done(r);
                 });
}

}  // namespace pelvane::ui::desktop
