/*
 * Decides when a store build may ask the user for a review, and keeps the history that decision
 * rests on. Five counters live in one line of text: load() reads them on the worker and hands them
 * to the object's thread, and operations that need them wait behind that first read.
 * isEligibleToPrompt() weighs the counters together with flags that last for one run.
 * maybeRequestReview() then asks the host and records a prompt only if the answer is true. Outside
 * store channels these operations finish without touching the file.
 */
#include "pelvane/ui/updates/store_review.hpp"

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/updates/update_controller.hpp>

#include <QDir>
#include <QMetaObject>
#include <QStringList>

#include "environment.hpp"
#include "files.hpp"
#include "serial_worker.hpp"

namespace pelvane::ui::updates {

namespace {

// The longest valid line, five 19-digit numbers and four blanks, takes 99 bytes and fits well
// within this.
constexpr qint64 kMaxFile = 256;
// In seconds, like now(): 3 * 86400.
constexpr qint64 kMinAge = 259200;
constexpr qint64 kMinTransfers = 5;
// In seconds: 90 * 86400.
constexpr qint64 kQuietSeconds = 7776000;

// The numbers are positional, so the order used here, in save() and in the declaration of Counters
// must agree.
std::optional<StoreReviewController::Counters> parseCounters(const QByteArray& bytes) {
    // A trailing newline is tolerated, but a doubled blank yields an empty sixth part and the line
    // is rejected.
    const QStringList parts = QString::fromUtf8(bytes).trimmed().split(u' ');
    if (parts.size() != 5) return std::nullopt;
    qint64 values[5];
    for (int i = 0; i < 5; ++i) {
        const QString& part = parts[i];
        // Non-negative decimal integers only: no sign, no blanks.
        if (part.isEmpty() || std::any_of(part.begin(), part.end(), [](QChar c) { return c < u'0' || c > u'9'; }))
            return std::nullopt;
        bool ok = false;
        values[i] = part.toLongLong(&ok);
        // Digits alone can still exceed the range of qint64, for instance twenty nines.
        if (!ok) return std::nullopt;
    }
    return StoreReviewController::Counters{values[0], values[1], values[2], values[3], values[4]};
}

}  // namespace

StoreReviewController::StoreReviewController(UpdateController& updates, Options options, QObject* parent)
    : QObject(parent), m_updates(updates), m_options(std::move(options)),
      m_worker(std::make_unique<SerialWorker>("pelvane-store-review")) {
    if (!m_options.supportDirectory) m_options.supportDirectory = defaultSupportDirectory;
    if (!m_options.clock) m_options.clock = defaultClock;
}

// Joins the worker while the QObject its jobs post results to still exists.
StoreReviewController::~StoreReviewController() { m_worker.reset(); }

bool StoreReviewController::storeBuild() const { return m_updates.storeChannel(); }
qint64 StoreReviewController::now() const { return m_options.clock().toSecsSinceEpoch(); }

void StoreReviewController::load(std::function<void()> done) {
    if (m_loaded) return done();
    m_waiters.push_back(std::move(done));
    // One read serves every caller that arrives while it runs; they gather in m_waiters and are
    // called in order. Once loaded, done runs directly inside load().
    if (m_loading) return;
    m_loading = true;
    const QString path = QDir(m_options.supportDirectory()).filePath(QStringLiteral("store_review"));
    m_worker->post([this, path] {
        std::optional<Counters> counters;
        if (const auto bytes = files::readUpTo(path, kMaxFile)) counters = parseCounters(*bytes);
        QMetaObject::invokeMethod(
            this,
            [this, counters] {
                // A missing or malformed file starts from zeroed counters. The first-seen time is
                // then set to now and saved, so the minimum age counts from this run.
                bool mustSave = !counters;
                m_counters = counters.value_or(Counters{});
                if (m_counters.firstSeenAt < 1) {
                    m_counters.firstSeenAt = now();
                    mustSave = true;
                }
                // Set before the waiters run, so a waiter that calls load() again is answered at
                // once.
                m_loaded = true;
                m_loading = false;
                if (mustSave) save();
                auto waiters = std::move(m_waiters);
                m_waiters.clear();
                for (auto& waiter : waiters) waiter();
            },
            Qt::QueuedConnection);
    });
}

void StoreReviewController::save() {
    // The line is built here rather than in the job, so the worker never touches m_counters. Jobs
    // run in the order posted, so the latest save is written last.
    const QByteArray line = QByteArray::number(m_counters.firstSeenAt) + ' ' +
                            QByteArray::number(m_counters.completedTransfers) + ' ' +
                            QByteArray::number(m_counters.lastPromptAt) + ' ' +
                            QByteArray::number(m_counters.lastPromptBuild) + ' ' +
                            QByteArray::number(m_counters.promptsForBuild);
    const QString path = QDir(m_options.supportDirectory()).filePath(QStringLiteral("store_review"));
    m_worker->post([path, line] { (void)files::writeReplacing(path, line); });
}

void StoreReviewController::initialize(std::function<void()> done) {
    auto finish = [done] {
        if (done) done();
    };
    if (!storeBuild()) return finish();
    load(finish);
}

bool StoreReviewController::isEligibleToPrompt() const {
    if (!storeBuild() || !m_loaded || m_updates.currentBuild() <= 0 || m_failedThisRun || m_promptedThisRun)
        return false;
    const qint64 t = now();
    // A clock set back behind firstSeenAt gives a negative age, which also refuses.
    if (m_counters.firstSeenAt <= 0 || t - m_counters.firstSeenAt < kMinAge) return false;
    if (m_counters.completedTransfers < kMinTransfers) return false;
    // One recorded prompt per build. A new build passes this test but still has to sit out the
    // quiet period below.
    if (m_counters.lastPromptBuild == m_updates.currentBuild() && m_counters.promptsForBuild >= 1) return false;
    // Zero means no prompt so far. A prompt 80 days ago is 6912000 seconds back, less than
    // 7776000, so the answer is false.
    return m_counters.lastPromptAt < 1 || t - m_counters.lastPromptAt >= kQuietSeconds;
}

void StoreReviewController::recordCompletedTransfer(std::function<void()> done) {
    auto finish = [done] {
        if (done) done();
    };
    if (!storeBuild()) return finish();
    load([this, finish] {
        // Counting has to wait for load(), which would otherwise overwrite the increment with the
        // value from the file.
        ++m_counters.completedTransfers;
        save();
        finish();
    });
}

void StoreReviewController::recordFailedTransfer() {
    // Kept in memory only, so a failure blocks prompts until the next start.
    if (storeBuild()) m_failedThisRun = true;
}

void StoreReviewController::maybeRequestReview(std::function<bool()> canPresent, std::function<void(bool)> done) {
    if (!storeBuild()) return done(false);
    load([this, canPresent, done] {
        // canPresent is asked last, and only if the counters allow a prompt.
        if (!isEligibleToPrompt() || !canPresent || !canPresent()) return done(false);
        // Set before the host is asked, so a second request during the call is refused, and a call
        // that fails is not repeated in this run.
        m_promptedThisRun = true;
        if (!m_options.ui) return done(false);
        channels::MethodChannel(*m_options.ui, "pelvane/desktop")
            .invokeMethod(
                "requestInAppReview", {},
                [this, done](channels::MethodResponse response) {
                    if (!response.ok() || response.value.boolean() != true) return done(false);
                    const qint64 build = m_updates.currentBuild();
                    // The count restarts with each build: after one prompt for build 41, a prompt
                    // in build 42 stores 0 + 1 = 1.
                    m_counters.promptsForBuild =
                        (m_counters.lastPromptBuild == build ? m_counters.promptsForBuild : 0) + 1;
                    m_counters.lastPromptAt = now();
                    m_counters.lastPromptBuild = build;
                    save();
                    done(true);
                },
                this);
    });
}

void StoreReviewController::whenIdle(std::function<void()> done) {
    // The marker job runs behind the jobs already posted, and its queued call arrives behind the
    // results they queued.
    m_worker->post([this, done] { QMetaObject::invokeMethod(this, done, Qt::QueuedConnection); });
}

}  // namespace pelvane::ui::updates
