/*
 * Carries clipboard work between the Qt UI and the host over one method channel. The gateway turns
 * each reply into a short result code or a parsed image-read result, so its callers handle no raw
 * channel values. The coordinator queues writes on top of it and runs one job at a time: a job
 * looks up a path, sends the write, passes the code on and then calls its finish callback, which
 * schedules the next job. A job that does not call that callback holds up everything queued behind
 * it.
 */
#include <pelvane/ui/desktop/clipboard_gateway.hpp>

#include <QTimer>

#include <cmath>

namespace pelvane::ui::desktop {
namespace {

constexpr const char* clipboard_channel = "pelvane/clipboard";

// The colon is optional because whole write codes such as "error:failed" contain one, while a bare
// code that gets placed after "error:" must not bring its own.
bool code_char(QChar c, bool colon) {
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'.' || c == u'-' ||
           (colon && c == u':');
}

// A missing key, a value that is not a string and an empty string all give nullopt, so the caller
// has one case to test. The map is dereferenced unchecked and must not be null.
std::optional<QString> non_empty_string(const channels::Value* map, std::string_view key) {
    const channels::Value* v = map->find(key);
    if (!v) return std::nullopt;
    auto s = v->qstring();
    if (!s || s->isEmpty()) return std::nullopt;
    return s;
}

// Accepts either numeric form the channel may deliver. Integers beyond 2^53 may lose their low
// digits in the conversion to double.
std::optional<double> number(const channels::Value* v) {
    if (!v) return std::nullopt;
    if (auto i = v->integer()) return static_cast<double>(*i);
    if (auto d = v->float64()) return *d;
    return std::nullopt;
}

}  // namespace

// Repairs a foreign code instead of refusing it: lower case first, then "_" for each character
// outside the allowed set, then a cut at 40 units. "Access Denied!" becomes "access_denied_". The
// fallback is returned as it stands, so it should already be in this form.
QString sanitizeCode(const channels::Value* value, const QString& fallback) {
    if (!value) return fallback;
    const auto s = value->qstring();
    if (!s || s->isEmpty()) return fallback;
    QString out = s->toLower();
    for (QChar& c : out)
        if (!code_char(c, false)) c = u'_';
    out = out.trimmed();
    if (out.isEmpty()) return fallback;
    return out.left(40);
}

// Refuses instead of repairing: one upper-case letter, or more than 48 units, turns the whole
// reply into "error:failed". "error:" plus a sanitized code of 40 units makes 46, so codes built
// in writeClipboard() pass unchanged when writeVerified() filters them a second time.
QString sanitizeClipboardWriteCode(const channels::Value* value) {
    static const QString failed = QStringLiteral("error:failed");
    if (!value) return failed;
    const auto s = value->qstring();
    if (!s || s->isEmpty() || s->size() > 48) return failed;
    for (QChar c : *s)
        if (!code_char(c, true)) return failed;
    return *s;
}

// The "status" string picks the branch, and the other keys are read only where that branch needs
// them. A null or non-map reply is an invalid response, while a missing or unknown status ends in
// the last branch as an error with a sanitized code.
ClipboardImageReadResult parseReadClipboardImageResult(const channels::Value* map) {
    using Status = ClipboardImageReadResult::Status;
    ClipboardImageReadResult r;
    if (!map || !map->asMap()) {
        r.status = Status::error;
        r.code = QStringLiteral("invalid_response");
        return r;
    }
    const std::string status = map->stringAt("status").value_or(std::string());
    const channels::Value* code = map->find("code");
    if (status == "ok") {
        const auto path = non_empty_string(map, "path");
        const auto name = non_empty_string(map, "displayName");
        const auto size = number(map->find("size"));
        // Written as !(size > 0) so that NaN is refused too; a test for size <= 0 would let it
        // through.
        if (!path || !name || !size || !(*size > 0)) {
            r.status = Status::error;
            r.code = QStringLiteral("invalid_response");
            return r;
        }
        r.status = Status::ok;
        r.path = *path;
        r.displayName = *name;
        // The host may send the size as a double, so a fraction is cut off: 12.9 is stored as 12.
        r.size = static_cast<qint64>(std::trunc(*size));
    } else if (status == "files") {
        const channels::Value* paths = map->find("paths");
        if (paths && paths->list())
            for (const auto& p : *paths->list())
                if (auto s = p.qstring(); s && !s->isEmpty()) r.paths << *s;
        // A files reply without one usable path counts as no image, which lets
        // ClipboardSelectionLoader go on to plain text instead of showing an empty selection.
        r.status = r.paths.isEmpty() ? Status::noImage : Status::files;
    } else if (status == "no_image") {
        r.status = Status::noImage;
    } else if (status == "unsupported_files") {
        r.status = Status::unsupportedFiles;
        r.code = QStringLiteral("unsupported_files");
    } else if (status == "too_large") {
        r.status = Status::tooLarge;
        r.code = sanitizeCode(code, QStringLiteral("too_large"));
    } else if (status == "denied") {
        r.status = Status::denied;
        r.code = sanitizeCode(code, QStringLiteral("denied"));
    } else {
        r.status = Status::error;
        r.code = sanitizeCode(code, QStringLiteral("failed"));
    }
    return r;
}

ClipboardGateway::ClipboardGateway(channels::Endpoint& ui, QObject* parent) : QObject(parent), ui_(&ui) {
    // The handler captures this, so it has to be removed before the gateway goes away. Calls other
    // than "windowFocused" are ignored but still answered with success.
    channels::MethodChannel(*ui_, clipboard_channel)
        .setMethodCallHandler([this](const channels::MethodCall& call, channels::MethodResult result) {
            if (call.method == "windowFocused") emit windowFocused();
            result.success();
        });
}

// Takes back the handler that holds this; the endpoint must therefore outlive the gateway.
ClipboardGateway::~ClipboardGateway() { channels::MethodChannel(*ui_, clipboard_channel).setMethodCallHandler({}); }

// Each of the three reply kinds ends in exactly one code for done, which is called without a test
// and so must not be empty.
void ClipboardGateway::writeClipboard(bool isText, const QString& path, std::function<void(QString)> done) {
    channels::MethodChannel(*ui_, clipboard_channel)
        .invokeMethod("writeClipboard",
                      channels::Value::map({{"path", channels::Value(path)}, {"isText", channels::Value(isText)}}),
                      [done = std::move(done)](channels::MethodResponse response) {
                          QString code;
                          switch (response.kind) {
                          case channels::MethodResponse::Kind::success:
                              code = sanitizeClipboardWriteCode(&response.value);
                              break;
                          case channels::MethodResponse::Kind::notImplemented:
                              code = QStringLiteral("error:unsupported");
                              break;
                          case channels::MethodResponse::Kind::error: {
                              // Wrapped in a Value because sanitizeCode() reads one. A colon in
                              // the host's code becomes "_", so "a:b" is passed on as "error:a_b"
                              // with a single colon.
                              const channels::Value c(response.code);
                              code = QStringLiteral("error:") + sanitizeCode(&c, QStringLiteral("failed"));
                              break;
                          }
                          }
                          done(code);
                      },
                      this);
}

void ClipboardGateway::readClipboardImage(const QString& stagingDir, std::function<void(ClipboardImageReadResult)> done) {
    channels::MethodChannel(*ui_, clipboard_channel)
        .invokeMethod("readClipboardImage", channels::Value::map({{"stagingDir", channels::Value(stagingDir)}}),
                      [done = std::move(done)](channels::MethodResponse response) {
                          ClipboardImageReadResult r;
                          switch (response.kind) {
                          case channels::MethodResponse::Kind::success:
                              // A success without a payload goes in as nullptr and comes out as
                              // "invalid_response".
                              r = parseReadClipboardImageResult(response.value.isNull() ? nullptr : &response.value);
                              break;
                          case channels::MethodResponse::Kind::notImplemented:
                              // A host that cannot read images is treated like a clipboard without
                              // one, so the caller can still fall back to text.
                              r.status = ClipboardImageReadResult::Status::noImage;
                              break;
                          case channels::MethodResponse::Kind::error: {
                              const channels::Value c(response.code);
                              r.status = ClipboardImageReadResult::Status::error;
                              r.code = sanitizeCode(&c, QStringLiteral("failed"));
                              break;
                          }
                          }
                          done(r);
                      },
                      this);
}

ClipboardWriteCoordinator::ClipboardWriteCoordinator(ClipboardGateway& gateway, PathLookup resolvePath,
                                                     std::function<void(const QString&)> reportDiagnostic,
                                                     std::function<void(const Task&, const QString&)> onAutoWriteComplete,
                                                     QObject* parent)
    : QObject(parent),
      gateway_(&gateway),
      resolve_path_(std::move(resolvePath)),
      report_diagnostic_(std::move(reportDiagnostic)),
      on_auto_write_complete_(std::move(onAutoWriteComplete)) {
    connect(&gateway, &ClipboardGateway::windowFocused, this, [this] { flushPending(); });
}

// On an idle queue the job starts inside this call, so its callbacks may run before enqueue()
// returns.
void ClipboardWriteCoordinator::enqueue(Job job) {
    jobs_.push_back(std::move(job));
    if (!running_) runNext();
}

// running_ stays true during the timer gap between two jobs. A job enqueued in that gap is only
// appended, which keeps the order and prevents two jobs from overlapping.
void ClipboardWriteCoordinator::runNext() {
    if (jobs_.empty()) {
        running_ = false;
        return;
    }
    running_ = true;
    // Taken off the queue before it runs, so work the job enqueues lines up behind the rest. The
    // local object dies when this method returns; later callbacks must hold their own copies of
    // what they need.
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // The next job starts in a later turn, so a job that finishes at once cannot recurse.
    job([this] { QTimer::singleShot(0, this, &ClipboardWriteCoordinator::runNext); });
}

// Looks up the path, writes, and on both outcomes reports the code before calling done. done is
// called untested here, so the callers wrap their optional one. The lookup should answer once,
// since the answer that reaches the write moves done away.
void ClipboardWriteCoordinator::writeVerified(const Task& task, Done done) {
    const auto report = [this, task](const QString& code) {
        if (report_diagnostic_)
            report_diagnostic_(QStringLiteral("clipboard_write kind=%1 result=%2")
                                   .arg(task.isText ? QStringLiteral("text") : QStringLiteral("image"), code));
    };
    resolve_path_(task.id, [this, task, done = std::move(done), report](std::optional<QString> path) mutable {
        if (!path || path->isEmpty() || !gateway_) {
            const QString code = QStringLiteral("error:path_unavailable");
            report(code);
            done(code);
            return;
        }
        gateway_->writeClipboard(task.isText, *path, [done = std::move(done), report](QString reply) {
            const channels::Value v(reply);
            const QString code = sanitizeClipboardWriteCode(&v);
            report(code);
            done(code);
        });
    });
}

// Disposal is checked when the job's turn comes, not when it is queued. The auto-write callback
// hears about failed writes as well as good ones, but not about a missing path, where no write was
// attempted. finished() comes last so that the next job waits for both callbacks.
void ClipboardWriteCoordinator::enqueueReceived(const Task& task, Done done) {
    enqueue([this, task, done = std::move(done)](std::function<void()> finished) {
        if (disposed_) {
            if (done) done(QStringLiteral("error:disposed"));
            return finished();
        }
        writeVerified(task, [this, task, done, finished](QString code) {
            if (code != u"error:path_unavailable" && on_auto_write_complete_) on_auto_write_complete_(task, code);
            if (done) done(code);
            finished();
        });
    });
}

// Same course as enqueueReceived(), without the auto-write callback: this copy is answered through
// done alone.
void ClipboardWriteCoordinator::copyTask(const Task& task, Done done) {
    enqueue([this, task, done = std::move(done)](std::function<void()> finished) {
        if (disposed_) {
            if (done) done(QStringLiteral("error:disposed"));
            return finished();
        }
        writeVerified(task, [done, finished](QString code) {
            if (done) done(code);
            finished();
        });
    });
}

// Hurries nothing: it queues a marker job, so done runs once the jobs ahead of it have finished.
void ClipboardWriteCoordinator::flushPending(std::function<void()> done) {
    enqueue([done = std::move(done)](std::function<void()> finished) {
        if (done) done();
        finished();
    });
}

void ClipboardWriteCoordinator::handleApplicationActive() { flushPending(); }

// Leaves the queue in place. Waiting jobs still take their turn and answer "error:disposed", while
// a write already sent completes as usual.
void ClipboardWriteCoordinator::dispose() {
    disposed_ = true;
    if (gateway_) disconnect(gateway_, nullptr, this, nullptr);
}

}  // namespace pelvane::ui::desktop
