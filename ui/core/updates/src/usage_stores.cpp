/*
 * Keeps two JSON stores in the support directory, one with action counts per day and one with
 * success and failure entries per day, until they are acknowledged as sent. Each store posts its
 * jobs to a worker of its own; a job loads the file on first use, changes the cached object, saves
 * it whole, and queues the callback to the store's thread. A sender calls pending for a copy and
 * later hands that copy to acknowledge, which removes just what it covers, so that entries
 * recorded in between stay. UsageRecorder feeds both stores from one event.
 */
#include "pelvane/ui/updates/usage_stores.hpp"

#include <cxxabi.h>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QRegularExpression>

#include <algorithm>

#include "environment.hpp"
#include "files.hpp"
#include "serial_worker.hpp"

namespace pelvane::ui::updates {

namespace {

constexpr qint64 kMaxCounterFile = 16384;
// Twice kMaxDetailBytes, so a detail file saved after trimming stays well within the read limit.
constexpr qint64 kMaxDetailFile = 131072;
// Seven days of 86400 seconds.
constexpr qint64 kKeptSeconds = 604800;
constexpr std::size_t kMaxFailures = 5;
constexpr std::size_t kMaxSuccesses = 200;
constexpr std::size_t kMaxDetailBytes = 65536;
constexpr qsizetype kMaxLogLines = 200;

// The order matters: within one day dropOldest tries the kinds from left to right, so sendFail
// entries go before recvFail entries.
const std::vector<std::string> kFailureKinds{"sendFail", "recvFail"};
const std::vector<std::string> kSuccessKinds{"send", "recv"};

// Fills in the defaults once, so the jobs can call both functions without testing them first.
StoreEnvironment completed(StoreEnvironment environment) {
    if (!environment.supportDirectory) environment.supportDirectory = defaultSupportDirectory;
    if (!environment.clock) environment.clock = defaultClock;
    return environment;
}

// Invalid UTF-8 is replaced instead of making dump throw, so one bad log line cannot block a save.
// Saving, measuring the size and comparing entries all use this same text form.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool isInteger(const Json& value) { return value.is_number_integer(); }

// An unreadable file, broken JSON and a top-level value that is no object all give nullopt.
// Parsing runs with exceptions off, so bad text shows up as a discarded value.
std::optional<Json> readObject(const QString& path, qint64 limit) {
    const auto bytes = files::readUpTo(path, limit);
    if (!bytes) return std::nullopt;
    Json parsed = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// A failed write is not reported. The cached object still holds the change, and the next save
// writes the whole object again.
void save(const QString& path, const Json& object) {
    (void)files::writeReplacing(path, QByteArray::fromStdString(compact(object)));
}

// Keys of the form yyyyMMdd sort as text in date order, so the first one is the oldest day. The
// result is a copy of the keys, which lets callers erase days while they loop over it.
std::vector<std::string> sortedDays(const Json& object) {
    std::vector<std::string> days;
    for (auto it = object.begin(); it != object.end(); ++it) days.push_back(it.key());
    std::sort(days.begin(), days.end());
    return days;
}

// Removes every day that sorts before the cut-off day; true when something went.
bool pruneExpired(Json& object, const QDateTime& now) {
    // At noon on 15 December 2026 the cut-off is 20261208: that day is kept whole, and 20261207 is
    // erased.
    const std::string cutoff = dayKey(now.addSecs(-kKeptSeconds)).toStdString();
    bool changed = false;
    for (const auto& day : sortedDays(object)) {
        if (day < cutoff) {
            object.erase(day);
            changed = true;
        }
    }
    return changed;
}

// _parseBucket
Json parseBucket(const std::string& kind, const Json& list) {
    // A kind that matches neither branch yields an empty array, which loadDetails then leaves out.
    Json out = Json::array();
    if (kind == "send" || kind == "recv") {
        for (const auto& entry : list) {
            // A success entry is exactly four integers, in the order recordSuccess writes them:
            // kind, files, total bytes, elapsed milliseconds.
            if (entry.is_array() && entry.size() == 4 && std::all_of(entry.begin(), entry.end(), isInteger))
                out.push_back(entry);
        }
    } else if (kind == "sendFail" || kind == "recvFail") {
        // Failure entries are rebuilt field by field, so unknown keys do not survive a load.
        // Without a logs array the entry is dropped, while code and stage may be absent.
        for (const auto& entry : list) {
            if (!entry.is_object()) continue;
            const auto logs = entry.find("logs");
            if (logs == entry.end() || !logs->is_array()) continue;
            Json rebuilt = Json::object();
            for (const char* key : {"code", "stage"}) {
                const auto field = entry.find(key);
                if (field != entry.end() && field->is_string() && !field->get_ref<const std::string&>().empty())
                    rebuilt[key] = *field;
            }
            Json lines = Json::array();
            for (const auto& line : *logs)
                if (line.is_string()) lines.push_back(line);
            rebuilt["logs"] = std::move(lines);
            out.push_back(std::move(rebuilt));
        }
    }
    return out;
}

// Keeps only counts that are positive integers and days that have at least one of them. Because of
// this, record and acknowledge can read a stored count as an int64 without checking its type
// again.
Json loadCounters(const QString& path) {
    Json out = Json::object();
    const auto parsed = readObject(path, kMaxCounterFile);
    if (!parsed) return out;
    for (auto day = parsed->begin(); day != parsed->end(); ++day) {
        if (!day->is_object()) continue;
        Json counts = Json::object();
        for (auto entry = day->begin(); entry != day->end(); ++entry) {
            // The parser stores non-negative numbers as unsigned, so a value above INT64_MAX has
            // to be ruled out before it is kept as a signed count.
            if (entry->is_number_integer() && entry->get<std::int64_t>() > 0 &&
                !(entry->is_number_unsigned() && entry->get<std::uint64_t>() > INT64_MAX))
                counts[entry.key()] = entry->get<std::int64_t>();
        }
        if (!counts.empty()) out[day.key()] = std::move(counts);
    }
    return out;
}

// Applies parseBucket to each list and leaves out empty lists and empty days, so an object with
// nothing useful in it loads as empty.
Json loadDetails(const QString& path) {
    Json out = Json::object();
    const auto parsed = readObject(path, kMaxDetailFile);
    if (!parsed) return out;
    for (auto day = parsed->begin(); day != parsed->end(); ++day) {
        if (!day->is_object()) continue;
        Json lists = Json::object();
        for (auto list = day->begin(); list != day->end(); ++list) {
            if (!list->is_array()) continue;
            Json kept = parseBucket(list.key(), *list);
            if (!kept.empty()) lists[list.key()] = std::move(kept);
        }
        if (!lists.empty()) out[day.key()] = std::move(lists);
    }
    return out;
}

// Adds up the list lengths over all days, so the limits hold for the whole store and not per day.
std::size_t countEntries(const Json& object, const std::vector<std::string>& kinds) {
    std::size_t count = 0;
    for (const auto& day : object) {
        for (const auto& kind : kinds) {
            const auto list = day.find(kind);
            if (list != day.end()) count += list->size();
        }
    }
    return count;
}

// _dropOldest
bool dropOldest(Json& object, const std::vector<std::string>& kinds) {
    // Removes one thing per call and returns at once, because the erase calls below invalidate the
    // references taken in this loop. False means that no entry of these kinds is left.
    for (const auto& dayName : sortedDays(object)) {
        Json& day = object[dayName];
        for (const auto& kind : kinds) {
            const auto found = day.find(kind);
            if (found == day.end() || found->empty()) continue;
            Json& list = *found;
            const bool failureKind = kind == "sendFail" || kind == "recvFail";
            // The last remaining failure loses its oldest log line instead of being dropped whole.
            // With three lines it shrinks to two and then to one; only the next call removes the
            // entry.
            if (failureKind && countEntries(object, kFailureKinds) == 1) {
                Json& logs = list.front()["logs"];
                if (logs.is_array() && logs.size() > 1) {
                    logs.erase(logs.begin());
                    return true;
                }
            }
            // New entries are appended, so the front is the oldest.
            list.erase(list.begin());
            // Emptied lists and days go as well, so that object.empty() tells whether anything is
            // left.
            if (list.empty()) day.erase(kind);
            if (day.empty()) object.erase(dayName);
            return true;
        }
    }
    return false;
}

// With six failures and a limit of five, one round drops the oldest. The break ends the loop if
// nothing can be removed.
bool capEntryCount(Json& object, const std::vector<std::string>& kinds, std::size_t limit) {
    bool changed = false;
    while (countEntries(object, kinds) > limit) {
        if (!dropOldest(object, kinds)) break;
        changed = true;
    }
    return changed;
}

// _trimToBounds
bool trimToBounds(Json& object, const QDateTime& now) {
    // Expired days go first, so they do not push newer entries out under the count limits. Each
    // later step is called before "|| changed" is evaluated; the other way round, short-circuiting
    // would skip it once something had changed.
    bool changed = pruneExpired(object, now);
    changed = capEntryCount(object, kFailureKinds, kMaxFailures) || changed;
    changed = capEntryCount(object, kSuccessKinds, kMaxSuccesses) || changed;
    // The byte limit is checked last, on the same text that is saved. Failures are given up first,
    // down to the last one, and successes are dropped only when no failure is left.
    while (!object.empty() && compact(object).size() > kMaxDetailBytes) {
        if (!dropOldest(object, kFailureKinds) && !dropOldest(object, kSuccessKinds)) break;
        changed = true;
    }
    return changed;
}

// _bucketFor
Json& bucketFor(Json& object, const QDateTime& now, const std::string& kind) {
    // Indexing creates a null value for a new day or kind, which is then turned into an object or
    // an array. The returned reference holds only until the object is changed elsewhere, so
    // callers append before they trim.
    Json& day = object[dayKey(now).toStdString()];
    if (!day.is_object()) day = Json::object();
    Json& list = day[kind];
    if (!list.is_array()) list = Json::array();
    return list;
}

// _matchedPrefixCount
std::size_t matchedPrefixCount(const Json& stored, const Json& sent) {
    // Finds the largest k for which the first k stored entries equal the last k sent ones.
    // Trimming may have removed entries from the front since the copy was made: with A, B, C sent
    // and B, C, D stored, k = 3 fails on A against B, k = 2 matches B, C, and D stays.
    for (std::size_t k = std::min(stored.size(), sent.size()); k >= 1; --k) {
        bool equal = true;
        for (std::size_t i = 0; i < k && equal; ++i)
            equal = compact(stored[i]) == compact(sent[sent.size() - k + i]);
        if (equal) return k;
    }
    return 0;
}

// Runs `work` on the worker and `done` with its result on the store's thread.
template <typename Result>
void deliver(QObject* receiver, std::function<void(const Result&)> done, Result result) {
    if (!done) return;
    // The queued connection makes done run later, from the event loop of the receiver's thread,
    // and not on the worker. Qt discards the call if the receiver is destroyed before that.
    QMetaObject::invokeMethod(
        receiver, [done = std::move(done), result = std::move(result)] { done(result); }, Qt::QueuedConnection);
}

void deliver(QObject* receiver, std::function<void()> done) {
    if (!done) return;
    QMetaObject::invokeMethod(receiver, std::move(done), Qt::QueuedConnection);
}

}  // namespace

// Days follow local time, so a new key starts at local midnight.
QString dayKey(const QDateTime& time) { return time.toLocalTime().date().toString(QStringLiteral("yyyyMMdd")); }

// ---- ActionCounter ----

struct ActionCounter::State {
    StoreEnvironment environment;
    std::optional<Json> object;  // worker thread only

    QString path() const { return QDir(environment.supportDirectory()).filePath(QStringLiteral("updates/acts")); }
    Json& load() {
        // The file is read once. From then on the cached object is what counts, and each save
        // overwrites the file from it.
        if (!object) object = loadCounters(path());
        return *object;
    }
};

ActionCounter::ActionCounter(StoreEnvironment environment, QObject* parent)
    : QObject(parent),
      m_state(std::make_shared<State>(State{completed(std::move(environment)), std::nullopt})),
      m_worker(std::make_unique<SerialWorker>("pelvane-usage-acts")) {}

// Jobs use this to deliver their callbacks, so the worker goes first, while the object is still
// whole. The state is shared, and each job that uses it holds its own reference.
ActionCounter::~ActionCounter() { m_worker.reset(); }

// Adds one to today's count for the action and saves. The callback means that the job has
// finished, not that the save succeeded.
void ActionCounter::record(const QString& action, std::function<void()> done) {
    m_worker->post([this, state = m_state, action = action.toStdString(), done = std::move(done)]() mutable {
        try {
            Json& object = state->load();
            Json& day = object[dayKey(state->environment.clock()).toStdString()];
            if (!day.is_object()) day = Json::object();
            const std::int64_t previous = day.contains(action) ? day[action].get<std::int64_t>() : 0;
            day[action] = previous + 1;
            save(state->path(), object);
        } catch (const abi::__forced_unwind&) {
            // glibc cancels a thread by unwinding it with this exception and aborts the process if
            // a handler swallows it. It therefore has to be caught ahead of catch (...) and thrown
            // on; done is not delivered in that case.
            throw;  // the worker is being cancelled
        } catch (...) {
        }
        deliver(this, std::move(done));
    });
}

void ActionCounter::pending(std::function<void(const Json&)> done) {
    m_worker->post([this, state = m_state, done = std::move(done)]() mutable {
        Json copy = Json::object();
        try {
            Json& object = state->load();
            // The file is written only when pruning removed a day, so asking for pending counts
            // normally leaves the disk alone.
            if (pruneExpired(object, state->environment.clock())) save(state->path(), object);
            copy = object;
        } catch (const abi::__forced_unwind&) {
            throw;  // the worker is being cancelled
        } catch (...) {
        }
        deliver<Json>(this, std::move(done), std::move(copy));
    });
}

// Subtracts the sent counts instead of clearing them. If 2 were sent and a third action was
// recorded meanwhile, 3 - 2 leaves 1 for the next request.
void ActionCounter::acknowledge(const Json& sent, std::function<void()> done) {
    m_worker->post([this, state = m_state, sent = sent, done = std::move(done)]() mutable {
        try {
            if (sent.is_object() && !sent.empty()) {
                Json& object = state->load();
                for (auto day = sent.begin(); day != sent.end(); ++day) {
                    const auto stored = object.find(day.key());
                    // The day may have been pruned since the copy was handed out.
                    if (stored == object.end() || !day->is_object()) continue;
                    for (auto action = day->begin(); action != day->end(); ++action) {
                        const auto count = stored->find(action.key());
                        if (count == stored->end() || !action->is_number_integer()) continue;
                        const std::int64_t remaining = count->get<std::int64_t>() - action->get<std::int64_t>();
                        // A count that reaches zero is erased, which keeps the rule that stored
                        // counts are positive.
                        if (remaining < 1)
                            stored->erase(action.key());
                        else
                            *count = remaining;
                    }
                    // Once everything is acknowledged the object is empty again, and so is the
                    // next pending copy.
                    if (stored->empty()) object.erase(day.key());
                }
                save(state->path(), object);
            }
        } catch (const abi::__forced_unwind&) {
            throw;  // the worker is being cancelled
        } catch (...) {
        }
        deliver(this, std::move(done));
    });
}

// Posts a job that does nothing but deliver done. This relies on the worker running jobs in the
// order they were posted, so earlier ones have finished by then.
void ActionCounter::whenIdle(std::function<void()> done) {
    m_worker->post([this, done = std::move(done)]() mutable { deliver(this, std::move(done)); });
}

// ---- ActionDetailStore ----

struct ActionDetailStore::State {
    StoreEnvironment environment;
    std::optional<Json> object;  // worker thread only

    QString path() const {
        return QDir(environment.supportDirectory()).filePath(QStringLiteral("updates/act_details"));
    }
    Json& load() {
        if (!object) object = loadDetails(path());
        return *object;
    }
};

ActionDetailStore::ActionDetailStore(StoreEnvironment environment, QObject* parent)
    : QObject(parent),
      m_state(std::make_shared<State>(State{completed(std::move(environment)), std::nullopt})),
      m_worker(std::make_unique<SerialWorker>("pelvane-usage-details")) {}

ActionDetailStore::~ActionDetailStore() { m_worker.reset(); }

// The entry's order differs from the parameters' order: 3 files of 500 bytes in total, taking 40
// ms, with kind 1, are stored as [1,3,500,40].
void ActionDetailStore::recordSuccess(qint64 elapsedMs, qint64 files, bool sent, int kind, qint64 totalBytes,
                                      std::function<void()> done) {
    m_worker->post([=, this, state = m_state, done = std::move(done)]() mutable {
        try {
            Json& object = state->load();
            const QDateTime now = state->environment.clock();
            bucketFor(object, now, sent ? "send" : "recv")
                .push_back(Json::array({kind, static_cast<std::int64_t>(files), static_cast<std::int64_t>(totalBytes),
                                        static_cast<std::int64_t>(elapsedMs)}));
            // Trimming comes before saving, so the file never receives the untrimmed object. The
            // result can be ignored here because the new entry has to be saved anyway.
            trimToBounds(object, now);
            save(state->path(), object);
        } catch (const abi::__forced_unwind&) {
            throw;  // the worker is being cancelled
        } catch (...) {
        }
        deliver(this, std::move(done));
    });
}

// The entry is built and redacted on the calling thread, before anything is posted, so only
// redacted log lines reach the worker and the file. An empty code or stage is left out, just as
// parseBucket does on loading.
void ActionDetailStore::recordFailure(const std::optional<QString>& code, const std::optional<QString>& stage,
                                      const QStringList& logs, bool sent, std::function<void()> done) {
    Json entry = Json::object();
    if (code && !code->isEmpty()) entry["code"] = code->toStdString();
    if (stage && !stage->isEmpty()) entry["stage"] = stage->toStdString();
    Json lines = Json::array();
    // Keeps the last 200 lines: of 250 lines, the first 50 are skipped. The subtraction is signed,
    // so a short list gives a negative number, which max turns into 0.
    for (qsizetype i = std::max<qsizetype>(0, logs.size() - kMaxLogLines); i < logs.size(); ++i)
        lines.push_back(redactAddresses(logs[i]).toStdString());
    entry["logs"] = std::move(lines);
    m_worker->post([this, state = m_state, entry = std::move(entry), sent, done = std::move(done)]() mutable {
        try {
            Json& object = state->load();
            const QDateTime now = state->environment.clock();
            bucketFor(object, now, sent ? "sendFail" : "recvFail").push_back(std::move(entry));
            trimToBounds(object, now);
            save(state->path(), object);
        } catch (const abi::__forced_unwind&) {
            throw;  // the worker is being cancelled
        } catch (...) {
        }
        deliver(this, std::move(done));
    });
}

// Trims first, then copies only the failure kinds or only the success kinds, so the two can be
// sent and acknowledged separately. Days with nothing of the wanted sort are left out, and an
// error delivers an empty object or what was copied so far.
void ActionDetailStore::pending(bool failures, std::function<void(const Json&)> done) {
    m_worker->post([this, state = m_state, failures, done = std::move(done)]() mutable {
        Json copy = Json::object();
        try {
            Json& object = state->load();
            if (trimToBounds(object, state->environment.clock())) save(state->path(), object);
            const auto& kinds = failures ? kFailureKinds : kSuccessKinds;
            for (auto day = object.begin(); day != object.end(); ++day) {
                Json lists = Json::object();
                for (auto list = day->begin(); list != day->end(); ++list) {
                    if (std::find(kinds.begin(), kinds.end(), list.key()) != kinds.end() && !list->empty())
                        lists[list.key()] = *list;
                }
                if (!lists.empty()) copy[day.key()] = std::move(lists);
            }
        } catch (const abi::__forced_unwind&) {
            throw;  // the worker is being cancelled
        } catch (...) {
        }
        deliver<Json>(this, std::move(done), std::move(copy));
    });
}

void ActionDetailStore::acknowledge(const Json& sent, std::function<void()> done) {
    m_worker->post([this, state = m_state, sent = sent, done = std::move(done)]() mutable {
        try {
            if (sent.is_object() && !sent.empty()) {
                Json& object = state->load();
                for (auto day = sent.begin(); day != sent.end(); ++day) {
                    const auto stored = object.find(day.key());
                    if (stored == object.end() || !day->is_object()) continue;
                    for (auto kind = day->begin(); kind != day->end(); ++kind) {
                        const auto list = stored->find(kind.key());
                        if (list == stored->end() || list->empty() || !kind->is_array()) continue;
                        // Removes only the sent entries that are still at the front of the list.
                        // When nothing matches, n is 0 and the erase does nothing.
                        const std::size_t n = matchedPrefixCount(*list, *kind);
                        list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(n));
                        if (list->empty()) stored->erase(kind.key());
                    }
                    if (stored->empty()) object.erase(day.key());
                }
                save(state->path(), object);
            }
        } catch (const abi::__forced_unwind&) {
            throw;  // the worker is being cancelled
        } catch (...) {
        }
        deliver(this, std::move(done));
    });
}

void ActionDetailStore::whenIdle(std::function<void()> done) {
    m_worker->post([this, done = std::move(done)]() mutable { deliver(this, std::move(done)); });
}

// Works in three passes, for IPv4, for IPv6 and for long hexadecimal runs, each on the result of
// the one before. The start of every match is kept, so that log lines about the same peer can
// still be related.
QString ActionDetailStore::redactAddresses(const QString& line) {
    // The look-around refuses a digit or dot on either side, so a five-part number such as
    // 1.2.3.4.5 is left as it is.
    static const QRegularExpression ipv4(QStringLiteral(
        R"((?<![\d.])(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?![\d.]))"));
    // Matches eight full groups, or a shortened form with "::" after at least one group. A time
    // such as 12:30:45 has neither and stays.
    static const QRegularExpression ipv6(QStringLiteral(
        R"((?<![0-9A-Fa-f:])([0-9A-Fa-f]{1,4})(?:(?::[0-9A-Fa-f]{1,4}){7}|(?::[0-9A-Fa-f]{1,4}){0,6}::(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,5})?)(?![0-9A-Fa-f:]))"));
    static const QRegularExpression hexId(QStringLiteral(R"((?<![0-9A-Fa-f])([0-9A-Fa-f]{4})[0-9A-Fa-f]{12,}(?![0-9A-Fa-f]))"));

    QString out;
    qsizetype last = 0;
    auto it = ipv4.globalMatch(line);
    while (it.hasNext()) {
        const auto match = it.next();
        out += line.mid(last, match.capturedStart() - last);
        last = match.capturedEnd();
        const int a = match.captured(1).toInt();
        const int b = match.captured(2).toInt();
        const int c = match.captured(3).toInt();
        // Not an address: the text is copied unchanged. The part before the match has already been
        // added, and last already points behind it.
        if (a > 255 || b > 255 || c > 255) {
            out += match.captured(0);
            continue;
        }
        const bool local = a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
                           (a == 169 && b == 254) || (a == 100 && b >= 64 && b <= 127);
        if (local)
            out += QStringLiteral("%1.%2.%3.*").arg(a).arg(b).arg(match.captured(3));
        else
            out += QStringLiteral("%1.*.*.*").arg(a);
    }
    out += line.mid(last);

    QString second;
    // The positions now refer to out and no longer to line, so the copying starts again from 0.
    last = 0;
    it = ipv6.globalMatch(out);
    while (it.hasNext()) {
        const auto match = it.next();
        second += out.mid(last, match.capturedStart() - last);
        last = match.capturedEnd();
        second += match.captured(1).toLower() + QStringLiteral(":*");
    }
    second += out.mid(last);

    // A run of 16 or more hexadecimal digits keeps its first four: 0123456789abcdef becomes 0123*.
    second.replace(hexId, QStringLiteral("\\1*"));
    return second;
}

// Returns the lines after the last marker, or all lines if there is none, and at most the last 200
// of them. With 500 lines and the marker at index 100, max(101, 300) starts at 300; with the
// marker at 450 it starts at 451. A marker on the last line gives an empty list.
QStringList ActionDetailStore::extractCurrentLaunchLogs(const QStringList& lines) {
    if (lines.isEmpty()) return {};
    const qsizetype marker = lines.lastIndexOf(QStringLiteral("PREVIOUS_RUN end"));
    const qsizetype first = marker < 0 ? 0 : marker + 1;
    const qsizetype start = std::max(first, lines.size() - kMaxLogLines);
    return lines.mid(start);
}

// ---- UsageRecorder ----

UsageRecorder::UsageRecorder(ActionCounter& counter, ActionDetailStore& details, std::function<void()> reportFailures)
    : m_counter(counter), m_details(details), m_reportFailures(std::move(reportFailures)) {}

// Counts the action and stores its details under the same kind name. The recorder refers to both
// stores without owning them, so they must outlive it.
void UsageRecorder::recordCompleted(bool sent, qint64 elapsedMs, qint64 files, SendContentKind kind,
                                    qint64 totalBytes) {
    m_counter.record(sent ? QStringLiteral("send") : QStringLiteral("recv"));
    m_details.recordSuccess(elapsedMs, files, sent, static_cast<int>(kind), totalBytes);
}

void UsageRecorder::recordFailed(bool sent, const QString& code, const QString& stage,
                                 const QStringList& engineLogLines) {
    m_counter.record(sent ? QStringLiteral("sendFail") : QStringLiteral("recvFail"));
    // The report callback is passed as done, so it runs only after the job that stores this
    // failure, and a pending call made from it can find the entry.
    m_details.recordFailure(code, stage, ActionDetailStore::extractCurrentLaunchLogs(engineLogLines), sent,
                            m_reportFailures);
}

}  // namespace pelvane::ui::updates
