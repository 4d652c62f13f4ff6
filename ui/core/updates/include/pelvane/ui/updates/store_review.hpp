#pragma once
// StoreReviewController: in a store build, asks the store's rating prompt rarely and at a good
// moment (3 days after first use, 5 completed transfers, once per build, 90 days apart, never in
// a run with a failed transfer). Counters live in "store_review" in the support folder. In a
// website build (linuxWebsite) nothing is read, written or requested.
//
// GUI thread; the file work runs on the controller's own worker thread, completions come back.
// The shell calls initialize() once the update controller settled its channel, awaits
// recordCompletedTransfer() after each completed transfer and, when isEligibleToPrompt(),
// starts its one-second timer for maybeRequestReview(); after a failed transfer it calls
// recordFailedTransfer().

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pelvane::channels {
class Endpoint;
}

namespace pelvane::ui::updates {

class SerialWorker;
class UpdateController;

class StoreReviewController : public QObject {
    Q_OBJECT
public:
    struct Options {
        channels::Endpoint* ui = nullptr;            // "requestInAppReview" on "pelvane/desktop"
        std::function<QString()> supportDirectory;  // default: the shared support-folder rule
        std::function<QDateTime()> clock;           // default: now
    };
    StoreReviewController(UpdateController& updates, Options options, QObject* parent = nullptr);
    ~StoreReviewController() override;

    void initialize(std::function<void()> done = {});
    bool isEligibleToPrompt() const;
    void recordCompletedTransfer(std::function<void()> done = {});
    Q_INVOKABLE void recordFailedTransfer();
    // True when the system was asked to show the rating prompt.
    void maybeRequestReview(std::function<bool()> canPresent, std::function<void(bool)> done);

    // The stored fields, for tests and the About tile.
    struct Counters {
        qint64 firstSeenAt = 0;
        qint64 completedTransfers = 0;
        qint64 lastPromptAt = 0;
        qint64 lastPromptBuild = 0;
        qint64 promptsForBuild = 0;
    };
    const Counters& counters() const { return m_counters; }
    bool loaded() const { return m_loaded; }
    // Runs `done` when every queued write has finished.
    void whenIdle(std::function<void()> done);

private:
    bool storeBuild() const;
    qint64 now() const;
    void load(std::function<void()> done);
    void save();

    UpdateController& m_updates;
    Options m_options;
    std::unique_ptr<SerialWorker> m_worker;
    bool m_loaded = false;
    bool m_loading = false;
    std::vector<std::function<void()>> m_waiters;
    Counters m_counters;
    bool m_failedThisRun = false;
    bool m_promptedThisRun = false;
};

}  // namespace pelvane::ui::updates
