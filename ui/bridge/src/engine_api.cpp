/*
 * Carries UI calls to the engine: a call joins the shared start-up, passes its arguments on as
 * bridge records and maps the answer back to UI models. Start-up binds the library, prepares the
 * preferences, starts the engine and then tries host discovery, in that order, since later steps
 * use what earlier ones stored in State. Host discovery events go another way, from the event
 * channel through the DiscoveryEvents queue to at most one engine call per event. Callbacks that
 * State or its members keep hold it weakly, so that they do not keep it alive.
 */
#include <pelvane/ui/bridge/engine_api.hpp>

#include "discovery_events.hpp"

#include <pelvane/base/private_directory.hpp>
#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/bridge/native_lib.hpp>
#include <pelvane/ui/bridge/record_mapping.hpp>
#include <pelvane/ui/device/device_name.hpp>
#include <pelvane/ui/files/receive_preferences.hpp>
#include <pelvane/ui/platform/directories.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QTimer>

#include <cstdio>

namespace pelvane::ui::bridge {

namespace {

const char* const kDiscoveryChannel = "pelvane/native_discovery";
const char* const kDiscoveryEvents = "pelvane/native_discovery/events";

// Runs fn in a later turn of the event loop, so that a reply does not run inside the call that
// asked for it. Without an application object nothing is queued.
void later(std::function<void()> fn) {
    if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace

// Shared by the API objects built from an environment, so start-up, event subscription and
// discovery queue exist once however many such objects there are.
struct NativeEngineApi::State {
    EngineEnvironment env;
    std::shared_ptr<BridgeCalls> calls;
    std::function<void(Reply<Unit>)> bind;  // start-up step 1

    // The pending or succeeded start-up; waiters of a running one.
    struct Attempt {
        // False while the start-up runs; finish_attempt sets it just before the waiters are
        // answered.
        bool finished = false;
        std::optional<Failure> failure;
        std::vector<Reply<Unit>> waiters;
    };
    // Null before the first start-up and again after a failed one, which lets the next caller
    // start anew.
    std::shared_ptr<Attempt> pending;
    // Kept apart from `pending` because the binding outlives a failure in a later step: a retry
    // then begins at step 2.
    bool bindingDone = false;
    // Set once the engine has started. Gives the device id for discovery, and the name and port
    // where a snapshot has none.
    std::optional<records::DashboardEngineInitialization> details;

    // Host discovery.
    QObject context;  // guards channel callbacks
    bool subscribed = false;
    // A child of `context`, which deletes it; null until the host has first accepted "start".
    QTimer* renewTimer = nullptr;
    // The last failure logged, kept so that the same text is not logged again and again; a
    // successful ingest clears it.
    std::optional<QString> lastFailureText;
    std::unique_ptr<DiscoveryEvents> events;

    void debug(const QString& line) const {
        if (env.debug)
            env.debug(line);
        else
            std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    }
    files::ReceivePreferences& preferences() const {
        return env.receivePreferences ? *env.receivePreferences : files::ReceivePreferences::instance();
    }
};

namespace {

using State = NativeEngineApi::State;
using DCR = DashboardCommandResult;

// One start-up step: its failure becomes a start-up failure with its diagnostic code.
template <typename T>
Reply<T> step(Reply<Unit> fail, std::function<void(T)> next) {
    // Either `fail` or `next` runs for one outcome. Just the diagnostic code travels on, wrapped
    // as a start-up failure, so the original failure's details end here.
    return [fail = std::move(fail), next = std::move(next)](Outcome<T> outcome) {
        if (!outcome.ok()) {
            fail(Failure::startupStep(safeDiagnosticCode(outcome.failure())));
            return;
        }
        next(std::move(outcome.value()));
    };
}

QString capabilities(bool relaying) {
    return relaying ? "tls,blake3,files-v1,platform-linux,relay-v1" : "tls,blake3,files-v1,platform-linux";
}

void report_discovery_failure(State& s, const Failure& failure) {
    QString text = safeDiagnosticCode(failure);
    std::optional<std::int64_t> system_code;
    if (failure.kind == Failure::Kind::host) {
        // The host may give the system code as the whole details value or as an entry of a map;
        // both are tried.
        if (auto n = failure.details.integer())
            system_code = n;
        else if (auto m = failure.details.integerAt("NSNetServicesErrorCode"))
            system_code = m;
    }
    if (system_code) text += " system_code=" + QString::number(*system_code);
    // With a code of 5 the text ends in " system_code=5". A different number makes a different
    // text, so it is logged even when the diagnostic code is the same.
    if (s.lastFailureText == text) return;
    s.lastFailureText = text;
    s.debug("Native discovery failed: " + text);
}

std::optional<std::vector<std::string>> texts_of(const channels::Value* list) {
    // A missing or non-list value gives no result, while an empty list gives an empty vector,
    // which the caller accepts. Items that are not strings are left out.
    if (!list || !list->list()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *list->list())
        if (const auto* t = item.string()) out.push_back(*t);
    return out;
}

// One engine call per event; `done` runs when it has answered.
void handle_discovery_event(const std::shared_ptr<State>& s, const channels::Value& event, std::function<void()> done) {
    // Takes an outcome of whatever type and drops it. The queue waits for done(), so each path
    // through this function has to reach it, failed calls included.
    auto ignore = [done](auto) { done(); };
    const auto type = event.stringAt("type");
    if (type == "networkChanged") {
        s->calls->nativeNetworkChanged(ignore);
        return;
    }
    if (type == "status") {
        const auto status = event.stringAt("status");
        std::optional<records::DiscoveryStatus> value;
        if (status == "ready") value = records::DiscoveryStatus::ready;
        if (status == "denied") value = records::DiscoveryStatus::denied;
        if (status == "wirelessDataDenied") value = records::DiscoveryStatus::wirelessDataDenied;
        // A status text outside the three above reaches no engine call; done() still moves the
        // queue on.
        if (!value) {
            done();
            return;
        }
        s->calls->setNativeDiscoveryStatus(*value, ignore);
        return;
    }
    const auto instance = event.stringAt("instance");
    if (!instance) {
        done();
        return;
    }
    if (type == "removed") {
        s->calls->removeNativeDiscovery(*instance, ignore);
        return;
    }
    if (type == "resolved") {
        const auto id = event.stringAt("id");
        const auto name = event.stringAt("name");
        auto addresses = texts_of(event.find("addresses"));
        auto caps = texts_of(event.find("capabilities"));
        // A resolved service needs all four parts; an incomplete one is passed over without a
        // report.
        if (!id || !name || !addresses || !caps) {
            done();
            return;
        }
        // Filled by position, so the order here must follow the record's fields in the bridge
        // definition.
        records::NativeDiscoveryObservation observation{*instance, *id, *name, std::move(*addresses), std::move(*caps), 30};
        std::weak_ptr<State> weak = s;
        s->calls->ingestNativeDiscovery(observation, [weak, done](Outcome<Unit> outcome) {
            if (auto state = weak.lock()) {
                // Clearing the text after a success means that the same failure is logged again if
                // it comes back later.
                if (outcome.ok())
                    state->lastFailureText.reset();
                else
                    report_discovery_failure(*state, outcome.failure());
            }
            // Runs even when the state is gone, since the queue's progress does not depend on it.
            done();
        });
        return;
    }
    // Event types not handled above end here.
    done();
}

// Does nothing without a host or a subscription, so it can be called before the first listen and
// more than once.
void cancel_subscription(State& s) {
    if (!s.subscribed || !s.env.host) return;
    channels::EventChannel(*s.env.host, kDiscoveryEvents).cancel();
    s.subscribed = false;
}

void start_native_discovery(const std::shared_ptr<State>& s, const std::string& id, const std::string& name, int port,
                            bool relaying, Reply<Unit> done) {
    if (!s->env.host) {
        later([done] { done(Failure{Failure::Kind::hostMissing, "no host messenger", {}, {}}); });
        return;
    }
    // This function runs again after a rename; ending the old subscription first keeps one
    // listener on the channel.
    cancel_subscription(*s);
    std::weak_ptr<State> weak = s;
    // Listening comes before "start", so that events the host sends as soon as it starts find a
    // listener.
    channels::EventChannel(*s->env.host, kDiscoveryEvents)
        .listen({},
                {[weak](const channels::Value& event) {
                     // Nobody waits for these events, so the queue gets an empty `drained`
                     // callback.
                     if (auto state = weak.lock()) state->events->add(event, {});
                 },
                 [weak](const channels::StreamError& error) {
                     // A host without the event channel refuses the listen; "start" reports that.
                     if (error.code == "channels.not_implemented") return;
                     if (auto state = weak.lock())
                         report_discovery_failure(*state, Failure{Failure::Kind::host, QString::fromStdString(error.message),
                                                                  QString::fromStdString(error.code), error.details});
                 },
                 {}},
                &s->context);
    // Set without waiting for an answer to the listen, so that cancel_subscription also ends a
    // subscription whose "start" fails.
    s->subscribed = true;
    auto arguments = channels::Value::map({{"id", channels::Value(id)},
                                           {"name", channels::Value(name)},
                                           {"port", channels::Value(std::int32_t{port})},
                                           {"capabilities", channels::Value(capabilities(relaying))}});
    channels::MethodChannel(*s->env.host, kDiscoveryChannel)
        .invokeMethod(
            "start", arguments,
            [weak, done](channels::MethodResponse response) {
                auto state = weak.lock();
                if (!state) return;
                if (!response.ok()) {
                    done(hostFailure(response));
                    return;
                }
                // Made on the first success and reused by later starts; a second timer would
                // double the renew calls.
                if (!state->renewTimer) {
                    state->renewTimer = new QTimer(&state->context);
                    // In milliseconds: the host gets "renew" every ten seconds, and its answer is
                    // ignored.
                    state->renewTimer->setInterval(10000);
                    QObject::connect(state->renewTimer, &QTimer::timeout, &state->context, [weak] {
                        if (auto st = weak.lock(); st && st->env.host)
                            channels::MethodChannel(*st->env.host, kDiscoveryChannel)
                                .invokeMethod("renew", {}, [](channels::MethodResponse) {});
                    });
                    state->renewTimer->start();
                }
                done(Unit{});
            },
            &s->context);
}

void finish_attempt(const std::shared_ptr<State>& s, const std::shared_ptr<State::Attempt>& attempt,
                    std::optional<Failure> failure) {
    attempt->finished = true;
    attempt->failure = failure;
    // The attempt is marked and, if it failed, forgotten before the waiters run. A waiter that
    // calls initialize() from its reply then starts a new attempt instead of joining this finished
    // one. The comparison keeps an attempt from clearing one that is not its own.
    if (failure && s->pending == attempt) s->pending.reset();
    auto waiters = std::move(attempt->waiters);
    attempt->waiters.clear();
    for (auto& w : waiters) {
        if (failure)
            w(*failure);
        else
            w(Unit{});
    }
}

// The steps are written in reverse: the lambdas for the later steps come first, and control begins
// at the bottom with the binding, then goes to step2 and after_step2. Each failure before
// discovery goes to `fail` and ends the start-up.
void initialize_runtime(const std::shared_ptr<State>& s, Reply<Unit> done) {
    auto fail = [done](Outcome<Unit> f) { done(f); };
    // Step 3 on: configuration, engine start, diagnostics, host discovery.
    auto after_step2 = [s, done, fail](QString receive_directory) {
        records::DashboardEngineConfig config;
        config.support_directory = s->env.supportDirectory().toStdString();
        config.receive_directory = receive_directory.toStdString();
        // The locale is used just to generate the default device name, with "en" when the
        // environment gives none.
        const QString locale = s->env.systemLocaleName ? s->env.systemLocaleName() : QString("en");
        config.default_display_name = device::generateDeviceName(locale).toStdString();
        config.host_discovery = true;
        config.reserved_flag = false;
        s->calls->initializeDashboardEngine(
            config, step<records::DashboardEngineInitialization>(fail, [s, done](records::DashboardEngineInitialization init) {
                // Stored before discovery begins, because start_native_discovery needs the device
                // id and the fallback name and port from it.
                s->details = init;
                // Flushed after the engine has started, since the sink set in step 2 sends its
                // lines to the engine.
                s->preferences().flushDiagnostics([s, done] {
                    // Host discovery is best effort: its failure only turns discovery off.
                    auto unavailable = [s, done](const Failure& failure) {
                        s->debug("Native discovery unavailable: " + safeDiagnosticCode(failure));
                        cancel_subscription(*s);
                        // The engine gets "denied" whatever the cause was, and its answer does not
                        // matter: the start-up still succeeds.
                        s->calls->setNativeDiscoveryStatus(records::DiscoveryStatus::denied,
                                                           [done](Outcome<Unit>) { done(Unit{}); });
                    };
                    // The current snapshot is asked for the name, port and relay state to
                    // announce.
                    s->calls->dashboardSnapshot([s, done, unavailable](Outcome<records::DashboardSnapshot> snapshot) {
                        if (!snapshot.ok()) {
                            unavailable(snapshot.failure());
                            return;
                        }
                        const auto& snap = snapshot.value();
                        const std::string name =
                            snap.local_display_name.empty() ? s->details->display_name : snap.local_display_name;
                        // A port below 1 counts as not known: with 0 in the snapshot and 4100 in
                        // the start-up details, 4100 is announced.
                        const int port = snap.listener_port < 1 ? s->details->listener_port : snap.listener_port;
                        start_native_discovery(s, s->details->device_id, name, port, snap.relay.enabled,
                                               [done, unavailable](Outcome<Unit> started) {
                                                   if (!started.ok())
                                                       unavailable(started.failure());
                                                   else
                                                       done(Unit{});
                                               });
                    });
                });
            }));
    };
    auto step2 = [s, fail, after_step2] {
        const QString support = s->env.supportDirectory();
        const auto downloads = s->env.downloadsDirectory();
        // Without a downloads folder the start-up stops here, before the support directory is
        // touched.
        if (!downloads) {
            fail(Failure::startupStep(safeDiagnosticCode(Failure::stateError("receive_directory_unavailable"))));
            return;
        }
        // The engine's data directory is the support directory, owner-only; the settings files
        // live there before the engine first runs.
        (void)pelvane::ensure_private_directory(QFile::encodeName(support).toStdString());
        auto& preferences = s->preferences();
        // The host, diagnostic sink and locale source are set before initialize(), so that they
        // are in place while it runs.
        preferences.setHost(s->env.host);
        std::weak_ptr<State> weak = s;
        preferences.setDiagnosticSink([weak](const QString& line, std::function<void()> sent) {
            auto state = weak.lock();
            // A line that can no longer be delivered counts as sent, so its sender is not left
            // waiting. A failed engine call is treated the same way below.
            if (!state) return sent();
            state->calls->recordReceiveDiagnostic(line.toStdString(), [sent](Outcome<Unit>) { sent(); });
        });
        if (s->env.systemLocaleName) preferences.setSystemLocale(s->env.systemLocaleName);
        preferences.initialize(support, *downloads, step<QString>(fail, after_step2));
    };
    // A retry after a later step failed skips the binding, which has already succeeded.
    if (s->bindingDone) {
        step2();
        return;
    }
    s->bind(step<Unit>(fail, [s, step2](Unit) {
        // Set on success alone; after a failed binding the next attempt binds again.
        s->bindingDone = true;
        step2();
    }));
}

// Overlapping callers share one attempt; a failed attempt is forgotten, a succeeded one kept.
void run_initialize(const std::shared_ptr<State>& s, Reply<Unit> done) {
    if (s->pending) {
        // A finished attempt still found here has succeeded, because finish_attempt removes failed
        // ones. The answer is queued, so the caller gets it after this function has returned.
        if (s->pending->finished)
            later([done] { done(Unit{}); });
        else
            s->pending->waiters.push_back(std::move(done));
        return;
    }
    auto attempt = std::make_shared<State::Attempt>();
    attempt->waiters.push_back(std::move(done));
    // Must be set before initialize_runtime, which can fail before it returns; finish_attempt then
    // finds this attempt and clears it. Set afterwards, a failed attempt would stay and be taken
    // for a success.
    s->pending = attempt;
    initialize_runtime(s, [s, attempt](Outcome<Unit> outcome) {
        finish_attempt(s, attempt, outcome.ok() ? std::nullopt : std::optional<Failure>(outcome.failure()));
    });
}

std::shared_ptr<State>& process_state() {
    // The static holds a reference of its own, so the state outlives the API objects that use it.
    static std::shared_ptr<State> state;
    return state;
}

}  // namespace

EngineEnvironment EngineEnvironment::standard(channels::Endpoint& host) {
    EngineEnvironment env;
    // The endpoint is not owned and must outlive the environment and the state made from it. The
    // library path, log and preferences are left unset, so their defaults apply.
    env.host = &host;
    env.supportDirectory = platform::applicationSupportDirectory;
    env.downloadsDirectory = platform::downloadsDirectory;
    env.systemLocaleName = platform::systemLocaleName;
    return env;
}

// Null `calls` selects the real library and a binding through NativeLib; calls passed in are bound
// by their own initializeEngine, with no library path involved.
std::shared_ptr<NativeEngineApi::State> NativeEngineApi::makeState(EngineEnvironment environment,
                                                                   std::shared_ptr<BridgeCalls> calls) {
    auto s = std::make_shared<State>();
    s->env = std::move(environment);
    // Empty functions are replaced so that start-up can call them untested. Without a downloads
    // source, start-up then fails with receive_directory_unavailable. The locale source may stay
    // empty and is tested where it is used.
    if (!s->env.supportDirectory) s->env.supportDirectory = [] { return QString(); };
    if (!s->env.downloadsDirectory) s->env.downloadsDirectory = [] { return std::optional<QString>(); };
    // Noted before `calls` is moved from on the next line.
    const bool real_library = calls == nullptr;
    s->calls = real_library ? nativeLibApi() : std::move(calls);
    std::weak_ptr<State> weak = s;
    if (real_library) {
        // `bind` is stored in the state itself, so a strong capture would form a cycle and the
        // state would not be freed.
        s->bind = [weak](Reply<Unit> done) {
            auto state = weak.lock();
            if (!state) return;
            auto debug = [weak](const QString& line) {
                if (auto st = weak.lock()) st->debug(line);
            };
            // A path source in the environment goes before the standard location.
            Outcome<QString> path = state->env.libraryPath ? state->env.libraryPath() : engineLibraryPath(debug);
            if (!path.ok()) {
                later([done, path] { done(path.failure()); });
                return;
            }
            NativeLib::instance().init(path.value(), debug, std::move(done));
        };
    } else {
        s->bind = [weak](Reply<Unit> done) {
            if (auto state = weak.lock()) state->calls->initializeEngine(std::move(done));
        };
    }
    // Built last, once the state is owned by a shared_ptr, because both callbacks hold a weak
    // reference to it.
    s->events = std::make_unique<DiscoveryEvents>(
        [weak](const channels::Value& event, std::function<void()> handled) {
            // Without the state the event is reported as handled, so the queue can empty and
            // release its waiters.
            if (auto state = weak.lock())
                handle_discovery_event(state, event, std::move(handled));
            else
                handled();
        },
        [weak](const QString& code) {
            if (auto state = weak.lock()) state->debug("Discovery event delivery failed: " + code);
        });
    return s;
}

NativeEngineApi::NativeEngineApi(EngineEnvironment environment) {
    auto& state = process_state();
    // The first environment in the process wins; one passed to a later object is ignored.
    if (!state) state = makeState(std::move(environment), nullptr);
    m_state = state;
}

// Takes a ready-made state and leaves the process-wide one alone, so such an object has its own
// start-up and queue.
NativeEngineApi::NativeEngineApi(std::shared_ptr<State> state) : m_state(std::move(state)) {}

NativeEngineApi::~NativeEngineApi() = default;

void NativeEngineApi::initialize(Reply<Unit> done) { run_initialize(m_state, std::move(done)); }

namespace {

// Waits for the start-up, then runs `body`; a failed start-up answers its failure.
template <typename T>
void after_startup(const std::shared_ptr<State>& s, Reply<T> done, std::function<void(Reply<T>)> body) {
    // A failed start-up is not remembered, so the next call tries it again. The lambda is mutable
    // so that the reply can be moved into `body`.
    run_initialize(s, [done = std::move(done), body = std::move(body)](Outcome<Unit> started) mutable {
        if (!started.ok()) {
            done(started.failure());
            return;
        }
        body(std::move(done));
    });
}

template <typename In, typename Out, typename F>
Reply<In> mapped(Reply<Out> done, F&& map) {
    // A failure passes through as it is and `map` does not run; just a successful value is
    // converted.
    return [done = std::move(done), map = std::forward<F>(map)](Outcome<In> outcome) {
        if (!outcome.ok()) {
            done(outcome.failure());
            return;
        }
        done(map(outcome.value()));
    };
}

Reply<records::DashboardCommandResult> command_reply(Reply<DCR> done) {
    return mapped<records::DashboardCommandResult, DCR>(std::move(done), mapResult);
}

// The length is passed on, so a zero byte inside the text does not cut it short.
QString qtext(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

void NativeEngineApi::engineVersion(Reply<QString> done) {
    // The lambda holds the state by its own reference, as in the methods below, so the call can
    // still finish after this object is destroyed.
    auto s = m_state;
    after_startup<QString>(s, std::move(done), [s](Reply<QString> d) {
        s->calls->engineVersion(mapped<std::string, QString>(std::move(d), qtext));
    });
}

void NativeEngineApi::dashboardSnapshot(Reply<models::DashboardSnapshot> done) {
    auto s = m_state;
    after_startup<models::DashboardSnapshot>(s, std::move(done), [s](Reply<models::DashboardSnapshot> d) {
        s->calls->dashboardSnapshot(mapped<records::DashboardSnapshot, models::DashboardSnapshot>(std::move(d), mapSnapshot));
    });
}

namespace {

// A UI stream over an engine stream, opened when the UI stream is listened to.
template <typename Ui, typename Wire, typename Open, typename Map>
StreamPtr<Ui> lazy_stream(const std::shared_ptr<State>& s, Open open, Map map) {
    auto ui_stream = std::make_shared<Stream<Ui>>();
    // The callbacks below are stored in this stream, so they hold it weakly; a strong reference
    // would keep the stream alive through itself.
    std::weak_ptr<Stream<Ui>> weak = ui_stream;
    ui_stream->onListen = [s, weak, open, map] {
        run_initialize(s, [weak, open, map](Outcome<Unit> started) {
            auto ui_side = weak.lock();
            // The listener may have gone or cancelled while the start-up ran. In that case the
            // engine stream is not opened at all.
            if (!ui_side || ui_side->cancelled()) return;
            if (!started.ok()) {
                ui_side->fail(started.failure());
                return;
            }
            StreamPtr<Wire> engine = open();
            std::weak_ptr<Stream<Wire>> weak_engine = engine;
            // Set before listening, because kept items may arrive at once and the listener may
            // cancel on one of them. This capture also keeps the engine stream alive as long as
            // the UI stream holds it; the other direction is weak, so no cycle forms.
            ui_side->onCancel = [engine] { engine->cancel(); };
            engine->listen({[weak, map](const Wire& item) {
                                if (auto u = weak.lock()) u->push(map(item));
                            },
                            [weak, weak_engine](const Failure& failure) {
                                // The engine stream is cancelled before the failure is passed on.
                                // It is held weakly here because this callback belongs to that
                                // same stream.
                                if (auto e = weak_engine.lock()) e->cancel();
                                if (auto u = weak.lock()) u->fail(failure);
                            },
                            [weak] {
                                if (auto u = weak.lock()) u->close();
                            }});
        });
    };
    return ui_stream;
}

}  // namespace

StreamPtr<models::DashboardSnapshot> NativeEngineApi::watchDashboard() {
    auto s = m_state;
    return lazy_stream<models::DashboardSnapshot, records::DashboardSnapshot>(
        s, [s] { return s->calls->watchDashboard(); }, mapSnapshot);
}

StreamPtr<models::TransferDetailSnapshot> NativeEngineApi::watchTransferDetails(const QString& transferId) {
    auto s = m_state;
    // Copied now, because the stream opens later, when the parameter may no longer exist.
    const std::string id = transferId.toStdString();
    return lazy_stream<models::TransferDetailSnapshot, records::TransferDetailSnapshot>(
        s, [s, id] { return s->calls->watchTransferDetails(id); }, mapDetailSnapshot);
}

// Runs the given statement after the start-up, with `s` as the state and `d` as the reply. `done`
// has been moved away by then and must not be used in the statement. [=] copies the locals it
// names, such as `command` or `id`, since it can run after the method has returned.
#define PELVANE_COMMAND(...) \
    auto s = m_state;        \
    after_startup<DCR>(s, std::move(done), [=](Reply<DCR> d) { __VA_ARGS__; });

void NativeEngineApi::startSend(const QString& deviceId, const QList<models::SelectedFileMetadata>& entries,
                                models::SendContentType contentKind, Reply<DCR> done) {
    records::StartSendCommand command;
    command.device_id = deviceId.toStdString();
    command.files.reserve(static_cast<std::size_t>(entries.size()));
    for (const auto& e : entries) command.files.push_back(toWire(e));
    command.content_kind = toWire(contentKind);
    PELVANE_COMMAND(s->calls->startSend(command, command_reply(std::move(d))))
}

void NativeEngineApi::decideIncoming(models::IncomingAction action, models::ConflictPolicy policy,
                                     const QString& offerId, Reply<DCR> done) {
    // The record is filled by position with the offer id first, unlike the parameter order of this
    // method.
    const records::DecideIncomingCommand command{offerId.toStdString(), toWire(action), toWire(policy)};
    PELVANE_COMMAND(s->calls->decideIncoming(command, command_reply(std::move(d))))
}

void NativeEngineApi::decideConflict(models::ConflictDecision decision, const QString& conflictId, Reply<DCR> done) {
    const records::DecideConflictCommand command{conflictId.toStdString(), toWire(decision)};
    PELVANE_COMMAND(s->calls->decideConflict(command, command_reply(std::move(d))))
}

void NativeEngineApi::controlTransfer(models::TransferControlAction action, const QString& transferId,
                                      Reply<DCR> done) {
    const std::string id = transferId.toStdString();
    const auto wire_action = toWire(action);
    PELVANE_COMMAND(s->calls->controlTransfer(id, wire_action, command_reply(std::move(d))))
}

void NativeEngineApi::retryTransfer(const QString& transferId, Reply<DCR> done) {
    const std::string id = transferId.toStdString();
    PELVANE_COMMAND(s->calls->retryTransfer(id, command_reply(std::move(d))))
}

void NativeEngineApi::retryTransferWithLinkPolicy(bool linkPolicy, const QString& transferId, Reply<DCR> done) {
    const std::string id = transferId.toStdString();
    // The bridge call takes the id first and the policy second, the reverse of this method.
    PELVANE_COMMAND(s->calls->retryTransferWithLinkPolicy(id, linkPolicy, command_reply(std::move(d))))
}

void NativeEngineApi::deleteTransferRecord(const QString& transferId, Reply<DCR> done) {
    const std::string id = transferId.toStdString();
    PELVANE_COMMAND(s->calls->deleteTransferRecord(id, command_reply(std::move(d))))
}

void NativeEngineApi::clearTransferRecords(models::TransferDirection direction, Reply<DCR> done) {
    const auto wire_direction = toWire(direction);
    PELVANE_COMMAND(s->calls->clearTransferRecords(wire_direction, command_reply(std::move(d))))
}

void NativeEngineApi::setAutoReceiveRule(const QString& deviceIdentity, bool enabled, Reply<DCR> done) {
    const records::SetAutoReceiveRuleCommand command{deviceIdentity.toStdString(), enabled};
    PELVANE_COMMAND(s->calls->setAutoReceiveRule(command, command_reply(std::move(d))))
}

void NativeEngineApi::unblockDevice(const QString& deviceId, Reply<DCR> done) {
    const std::string id = deviceId.toStdString();
    PELVANE_COMMAND(s->calls->unblockDevice(id, command_reply(std::move(d))))
}

void NativeEngineApi::addFallbackConnection(const QString& input, Reply<DCR> done) {
    const records::AddFallbackConnectionCommand command{input.toStdString()};
    PELVANE_COMMAND(s->calls->addFallbackConnection(command, command_reply(std::move(d))))
}

void NativeEngineApi::updateLocalDeviceDisplayName(const QString& name, Reply<DCR> done) {
    const std::string text = name.toStdString();
    // Handles the reply itself instead of using command_reply, because the answer is held back
    // until the new name has been announced.
    PELVANE_COMMAND(s->calls->updateLocalDeviceDisplayName(text, [s, d](Outcome<records::DashboardCommandResult> r) {
        if (!r.ok()) {
            d(r.failure());
            return;
        }
        DCR result = mapResult(r.value());
        // A new name is advertised anew; its failure is only a debug line.
        if (result.errorCode || !s->details) {
            d(result);
            return;
        }
        // The same fallback as at start-up: a port below 1 in the snapshot gives way to the one
        // from the engine's start.
        const int port = result.snapshot.listenerPort < 1 ? s->details->listener_port : result.snapshot.listenerPort;
        // Sends "start" again with the new name, which also replaces the event subscription.
        start_native_discovery(s, s->details->device_id, result.snapshot.localDisplayName.toStdString(), port,
                               result.snapshot.relay.enabled, [s, d, result](Outcome<Unit> started) {
                                   if (!started.ok())
                                       s->debug("Native device-name refresh unavailable: " +
                                                safeDiagnosticCode(started.failure()));
                                   // The engine has already accepted the name, so the command's
                                   // result is returned whether or not the announcement worked.
                                   d(result);
                               });
    }))
}

// The host refreshes first and the engine follows once the host has answered, with success or
// failure. The caller gets the engine's result alone.
void NativeEngineApi::refreshDashboard(Reply<DCR> done) {
    PELVANE_COMMAND({
        auto refresh = [s, d] { s->calls->refreshDashboard(command_reply(d)); };
        // Without host discovery the host's refresh fails; the engine's refresh still runs.
        if (!s->env.host) {
            refresh();
            return;
        }
        channels::MethodChannel(*s->env.host, kDiscoveryChannel)
            .invokeMethod("refresh", {}, [refresh](channels::MethodResponse) { refresh(); }, &s->context);
    })
}

#undef PELVANE_COMMAND

void NativeEngineApi::fallbackConnectionDetails(Reply<models::FallbackConnectionDetails> done) {
    auto s = m_state;
    after_startup<models::FallbackConnectionDetails>(s, std::move(done), [s](auto d) {
        s->calls->fallbackConnectionDetails(
            mapped<records::FallbackConnectionDetails, models::FallbackConnectionDetails>(std::move(d), mapFallbackDetails));
    });
}

void NativeEngineApi::clearPrivateCache(Reply<qint64> done) {
    auto s = m_state;
    after_startup<qint64>(s, std::move(done), [s](Reply<qint64> d) {
        // The engine's count is unsigned 64-bit and the UI's is signed, so the value goes through
        // models::narrow.
        s->calls->clearPrivateCache(mapped<std::uint64_t, qint64>(std::move(d), [](std::uint64_t v) { return models::narrow(v); }));
    });
}

void NativeEngineApi::textTransferPath(const QString& transferId, Reply<QString> done) {
    auto s = m_state;
    const std::string id = transferId.toStdString();
    after_startup<QString>(s, std::move(done), [s, id](Reply<QString> d) {
        s->calls->textTransferPath(id, mapped<std::string, QString>(std::move(d), qtext));
    });
}

void NativeEngineApi::transferRevealPath(const QString& transferId, Reply<QString> done) {
    auto s = m_state;
    const std::string id = transferId.toStdString();
    after_startup<QString>(s, std::move(done), [s, id](Reply<QString> d) {
        s->calls->transferRevealPath(id, mapped<std::string, QString>(std::move(d), qtext));
    });
}

// Works in sequence: the host's refresh, a networkChanged event through the discovery queue, then
// the engine's refresh. Using the queue drops waiting service events from the old network and
// keeps the order with other events.
void NativeEngineApi::notifyNetworkChanged(Reply<Unit> done) {
    auto s = m_state;
    after_startup<Unit>(s, std::move(done), [s](Reply<Unit> d) {
        auto queue_change = [s, d] {
            s->events->add(channels::Value::map({{"type", channels::Value("networkChanged")}}), [s, d] {
                // Runs once the queue has drained, or soon after if it was full and the event was
                // not queued, so the caller is answered in both cases. A failed refresh still
                // answers success.
                s->calls->refreshDashboard([d](Outcome<records::DashboardCommandResult>) { d(Unit{}); });
            });
        };
        if (!s->env.host) {
            queue_change();
            return;
        }
        channels::MethodChannel(*s->env.host, kDiscoveryChannel)
            .invokeMethod("refresh", {}, [queue_change](channels::MethodResponse) { queue_change(); }, &s->context);
    });
}

void NativeEngineApi::notifyDiscoveryStatus(models::DiscoveryStatus status, Reply<Unit> done) {
    auto s = m_state;
    const auto wire_status = toWire(status);
    after_startup<Unit>(s, std::move(done), [s, wire_status](Reply<Unit> d) {
        // The engine's own failure is dropped; the caller hears just of a failed start-up.
        s->calls->setNativeDiscoveryStatus(wire_status, [d](Outcome<Unit>) { d(Unit{}); });
    });
}

void NativeEngineApi::addDiscoveryEvent(const channels::Value& event, std::function<void()> done) {
    // Unlike the calls above, this neither waits for the start-up nor begins one: the event goes
    // straight to the queue.
    m_state->events->add(event, std::move(done));
}

}  // namespace pelvane::ui::bridge
