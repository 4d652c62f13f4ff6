#pragma once
// The usage figures that travel with the update service's requests.
//
// ActionCounter ("updates/acts" in the support folder): per local day ("YYYYMMDD"), how many
// transfers finished or failed, by action "send", "recv", "sendFail", "recvFail".
// ActionDetailStore ("updates/act_details"): per day, the figures of successful transfers
// ("send"/"recv": [content kind, files, total bytes, elapsed ms]) and the details of failed
// ones ("sendFail"/"recvFail": {"code", "stage", "logs"} with addresses and ids masked).
// Bounds after every change: seven days (the cut-off day kept), 5 failure entries, 200
// success entries, 65,536 bytes of compact JSON.
//
// Threads: create, call and destroy a store on one thread with an event loop (the GUI
// thread). The file work runs on the store's own worker thread, one operation after the
// other in call order (the serial chain), and each completion runs later on the calling
// thread; nothing blocks the caller. Destroying a store finishes the queued operations first
// and drops their completions.
//
// UsageRecorder is what the shell controller calls for each transfer it sees finish or fail.

#include <nlohmann/json_fwd.hpp>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace pelvane::ui::updates {

using Json = nlohmann::ordered_json;

// What a store reads the support folder and the time from; defaults: the shared support-folder
// rule and the local clock. Both are called on the store's worker thread.
struct StoreEnvironment {
    std::function<QString()> supportDirectory;
    std::function<QDateTime()> clock;
};

class SerialWorker;

class ActionCounter : public QObject {
    Q_OBJECT
public:
    explicit ActionCounter(StoreEnvironment environment = {}, QObject* parent = nullptr);
    ~ActionCounter() override;

    // Adds one to today's count of `action`.
    void record(const QString& action, std::function<void()> done = {});
    // A copy of every day's counts, after dropping days before the cut-off.
    void pending(std::function<void(const Json& counts)> done);
    // Subtracts counts that were sent; an action left below 1 and an emptied day go.
    void acknowledge(const Json& sent, std::function<void()> done = {});
    // Runs `done` once everything called before it has finished.
    void whenIdle(std::function<void()> done);

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::unique_ptr<SerialWorker> m_worker;
};

class ActionDetailStore : public QObject {
    Q_OBJECT
public:
    explicit ActionDetailStore(StoreEnvironment environment = {}, QObject* parent = nullptr);
    ~ActionDetailStore() override;

    // Appends [kind, files, totalBytes, elapsedMs] to today's "send" (sent) or "recv" list.
    void recordSuccess(qint64 elapsedMs, qint64 files, bool sent, int kind, qint64 totalBytes,
                       std::function<void()> done = {});
    // Appends {"code", "stage", "logs"} to today's "sendFail" or "recvFail" list: empty code or
    // stage left out, the last 200 lines, each masked with redactAddresses.
    void recordFailure(const std::optional<QString>& code, const std::optional<QString>& stage,
                       const QStringList& logs, bool sent, std::function<void()> done = {});
    // The success lists, or with `failures` the failure lists, after trimming to the bounds.
    void pending(bool failures, std::function<void(const Json& items)> done);
    // Removes the sent entries still at the front of each stored list (matched prefix).
    void acknowledge(const Json& sent, std::function<void()> done = {});
    void whenIdle(std::function<void()> done);

    // Pure helpers, callable from any thread.
    // IPv4 addresses keep their private prefix (a.b.c.*) or only the first number (a.*.*.*),
    // IPv6 addresses their first group (fe80:*), runs of 16 or more hex digits (device and
    // peer ids) their first four ("0123*").
    static QString redactAddresses(const QString& line);
    // The lines after the last "PREVIOUS_RUN end" (all when there is none), at most the last 200.
    static QStringList extractCurrentLaunchLogs(const QStringList& lines);

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::unique_ptr<SerialWorker> m_worker;
};

// The send content kinds of a success entry.
enum class SendContentKind : int { media = 0, files = 1, folder = 2, text = 3, clipboard = 4 };

// What the shell controller calls when a transfer turns completed or failed (nothing waits):
// the counter's action, then the detail store's entry, and after a stored failure the
// failure report (reportFailures, usually UpdateController::reportFailures).
class UsageRecorder {
public:
    UsageRecorder(ActionCounter& counter, ActionDetailStore& details, std::function<void()> reportFailures = {});

    void recordCompleted(bool sent, qint64 elapsedMs, qint64 files, SendContentKind kind, qint64 totalBytes);
    // `engineLogLines`: the snapshot's engine log lines; only the current launch's are kept.
    void recordFailed(bool sent, const QString& code, const QString& stage, const QStringList& engineLogLines);

private:
    ActionCounter& m_counter;
    ActionDetailStore& m_details;
    std::function<void()> m_reportFailures;
};

// "YYYYMMDD" of a local date-time.
QString dayKey(const QDateTime& time);

}  // namespace pelvane::ui::updates
