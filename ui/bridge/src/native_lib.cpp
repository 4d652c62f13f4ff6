/*
 * Carries UI calls into the engine library and brings the answers back as typed outcomes. A call's
 * arguments are written into a buffer from the engine's allocator and dispatched together with a
 * port number; the bytes that later arrive on that port are turned into a value or a Failure by
 * their first byte. Streams keep a second port open for their items, beside the one for the
 * opening call. NativeLib::init has to bind the library first: until then calls and streams end
 * with notInitialized.
 */
#include <pelvane/ui/bridge/native_lib.hpp>

#include <pelvane/ui/bridge/argument_writer.hpp>

#include "pelvane/bridge_runtime/runtime.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <tuple>
#include <type_traits>

namespace pelvane::ui::bridge {

using pelvane::bridge_runtime::Runtime;
using records::Function;

namespace {

// Runs `fn` on the GUI loop after the current step.
void post(std::function<void()> fn) {
    // The queued connection makes `fn` wait for the event loop even when the caller is already on
    // the GUI thread, so a reply never runs inside the call that asked for it. Without an
    // application object `fn` is dropped unrun.
    if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// Set once by NativeLib::init after the runtime is bound and never cleared. It is a plain bool
// with no lock, so init and the calls have to run on one thread or be ordered by the caller.
bool g_bound = false;

QString hex(const std::uint8_t* data, std::size_t length) {
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(length)).toHex());
}

// First byte of an answer: 0 success, 1 error, 2 port closed, 3 internal failure.
template <typename T>
void deliver_reply(const std::uint8_t* data, std::size_t length, bool error_text, const Reply<T>& done) {
    // The status byte is read below, so an answer without one has to be turned away first.
    if (length == 0) {
        done(Failure{Failure::Kind::decode, "empty reply", {}, {}});
        return;
    }
    const std::uint8_t* body = data + 1;
    const std::size_t size = length - 1;
    std::string failure;
    switch (data[0]) {
    case 0:
        // Unit has no bytes of its own, so leftover bytes mean the two sides disagree on the
        // result. The answer 00 07 fails with "1 bytes after an empty result".
        if constexpr (std::is_same_v<T, Unit>) {
            if (size != 0) {
                done(Failure{Failure::Kind::decode, QString::number(size) + " bytes after an empty result", {}, {}});
                return;
            }
            done(Unit{});
        } else {
            auto value = records::decode<T, records::UiReading>(body, size, &failure);
            if (!value) {
                done(Failure{Failure::Kind::decode, QString::fromStdString(failure), {}, {}});
                return;
            }
            done(std::move(*value));
        }
        return;
    case 1:
        // Only a fallible function has an error body that is known to be a string. For the others
        // the whole answer is shown in hex, status byte included: 01 ff becomes "error answer
        // 01ff".
        if (error_text) {
            auto text = records::decode<std::string, records::UiReading>(body, size, &failure);
            if (!text) {
                done(Failure{Failure::Kind::decode, QString::fromStdString(failure), {}, {}});
                return;
            }
            done(Failure{Failure::Kind::engine, QString::fromStdString(*text), {}, {}});
        } else {
            done(Failure{Failure::Kind::rawError, "error answer " + hex(data, length), {}, {}});
        }
        return;
    case 2: done(Failure{Failure::Kind::streamClosed, "stream closed", {}, {}}); return;
    // A text that can't be read still counts as an internal failure, with a fixed message, so the
    // kind the engine reported is not replaced by a decode error.
    case 3: {
        records::UiReader r(body, size);
        std::string text;
        records::read_value(r, text);
        done(Failure{Failure::Kind::internal, r.failed() ? QString("internal failure") : QString::fromStdString(text),
                     {}, {}});
        return;
    }
    default:
        done(Failure{Failure::Kind::unsupportedAction, "unsupported action " + QString::number(data[0]), {}, {}});
    }
}

// What the UI passes for an argument of the definition, and what it answers for a result.
template <typename Kind>
struct UiArgument {
    using type = Kind;
};
template <>
struct UiArgument<records::signature::StreamPort> {
    using type = std::string;  // the port as decimal text
};
template <typename Arguments>
struct UiArguments;
// Maps the tuple element by element and keeps the order: a string followed by a StreamPort becomes
// two strings.
template <typename... Kinds>
struct UiArguments<std::tuple<Kinds...>> {
    using type = std::tuple<typename UiArgument<Kinds>::type...>;
};
template <typename Result>
struct UiResult {
    using type = Result;
};
// A reply has to carry a value, which void can't be, so Unit takes its place.
template <>
struct UiResult<void> {
    using type = Unit;
};
// Drops the Fallible wrapper by inheriting the mapping of T, so Fallible<void> ends up as Unit
// too. The error side travels in the Failure instead.
template <typename T>
struct UiResult<records::signature::Fallible<T>> : UiResult<T> {};

// Calls function F; its id and whether its error answer is a text come from the definition, and
// the arguments and the reply must be the definition's.
template <Function F, typename T, typename... Args>
void call(Reply<T> done, const Args&... args) {
    using Signature = records::Signature<F>;
    // Compares number, order and exact types, so a caller that no longer fits the definition stops
    // the build instead of sending bytes the engine would misread.
    static_assert(std::is_same_v<std::tuple<Args...>, typename UiArguments<typename Signature::Arguments>::type>,
                  "the arguments differ from the bridge definition");
    static_assert(std::is_same_v<T, typename UiResult<typename Signature::Result>::type>,
                  "the reply differs from the bridge definition");
    if (!g_bound) {
        post([done = std::move(done)] {
            done(Failure{Failure::Kind::notInitialized, "the bridge has not been initialised", {}, {}});
        });
        return;
    }
    Runtime& runtime = Runtime::instance();
    const auto& engine = runtime.engine();
    // The engine takes the buffer over at dispatch, so it has to come from the engine's own
    // allocator.
    ArgumentWriter writer(engine.buffer_alloc, engine.buffer_resize);
    (records::write_value(writer, args), ...);
    if (writer.failed()) {
        // This buffer is never dispatched, so it is still ours to give back. It may be null if
        // nothing was allocated.
        if (writer.data()) engine.buffer_free(writer.data(), writer.capacity());
        post([done = std::move(done)] { done(Failure::stateError("arguments too large for the bridge")); });
        return;
    }
    // Opened only after the arguments are written, so the failure path above has no port to close.
    const std::int64_t port = runtime.open_port(
        [done = std::move(done)](const std::uint8_t* data, std::size_t length) {
            deliver_reply<T>(data, length, Signature::fallible, done);
        },
        true);
    // The buffer belongs to the engine from here on.
    engine.dispatch(records::function_id(F), port, writer.data(), writer.capacity(), writer.size());
}

template <typename T, Function F, typename... Args>
StreamPtr<T> open_stream(const Args&... leading) {
    // The caller owns the stream; the port callback holds only a weak pointer. Once the caller
    // lets go, the next message finds no stream and closes the port.
    auto stream = std::make_shared<ui::Stream<T>>();
    std::weak_ptr<ui::Stream<T>> weak = stream;
    if (!g_bound) {
        stream->fail(Failure{Failure::Kind::notInitialized, "the bridge has not been initialised", {}, {}});
        return stream;
    }
    Runtime& runtime = Runtime::instance();
    // The callback needs the port number, which exists only after open_port returns. The shared
    // holder is 0 until it is filled below, and that has to happen before the first message is
    // handled.
    auto port_holder = std::make_shared<std::int64_t>(0);
    const std::int64_t port = runtime.open_port([weak, port_holder](const std::uint8_t* data, std::size_t length) {
        auto s = weak.lock();
        auto close = [&] { Runtime::instance().close_port(*port_holder); };
        if (!s || s->cancelled() || s->ended()) {
            close();
            return;
        }
        // Status 0 is one item and the only case that leaves the port open.
        if (length > 0 && data[0] == 0) {
            std::string failure;
            auto item = records::decode<T, records::UiReading>(data + 1, length - 1, &failure);
            if (item) {
                s->push(std::move(*item));
                return;
            }
            // One undecodable item ends the whole stream. The port is closed before the failure is
            // reported, so it is already gone when a handler reacts.
            close();
            s->fail(Failure{Failure::Kind::decode, QString::fromStdString(failure), {}, {}});
            return;
        }
        // Whatever is left, including an empty message, ends the stream, so the port is closed
        // once here for all of these cases.
        close();
        // For a stream, status 2 is the normal end and not a failure, so it must not reach
        // deliver_reply, which would report streamClosed.
        if (length > 0 && data[0] == 2) {
            s->close();
            return;
        }
        // Reuses the reply decoding to turn an error, an internal failure or an unknown status
        // into a Failure. The callback runs before deliver_reply returns, so capturing `s` by
        // reference holds.
        deliver_reply<Unit>(data, length, true, [&](Outcome<Unit> outcome) {
            s->fail(outcome.ok() ? Failure{Failure::Kind::decode, "unexpected stream message", {}, {}}
                                 : outcome.failure());
        });
    });
    *port_holder = port;
    // Captures the number and not the stream; a shared pointer here would make the stream own
    // itself.
    stream->onCancel = [port] { Runtime::instance().close_port(port); };
    // Nobody waits for the opening call; a failure of it ends the stream with that error.
    call<F, Unit>(
        [weak, port](Outcome<Unit> outcome) {
            // Success needs no action: items come through the stream's own port, whose number went
            // to the engine as the last argument in decimal text, 42 as "42".
            if (outcome.ok()) return;
            Runtime::instance().close_port(port);
            if (auto s = weak.lock()) s->fail(outcome.failure());
        },
        leading..., std::to_string(port));
    return stream;
}

// Holds no state: each method picks the function id and forwards its arguments in the order of the
// definition, which call checks at compile time. Replies are moved along, so `done` is empty
// afterwards.
class NativeLibApi final : public BridgeCalls {
public:
    void addFallbackConnection(const records::AddFallbackConnectionCommand& c, Reply<DCR> done) override {
        call<Function::add_fallback_connection>(std::move(done), c);
    }
    void clearPrivateCache(Reply<std::uint64_t> done) override { call<Function::clear_private_cache>(std::move(done)); }
    void clearTransferRecords(records::TransferDirection d, Reply<DCR> done) override {
        call<Function::clear_transfer_records>(std::move(done), d);
    }
    void controlTransfer(const std::string& id, records::DashboardTransferAction a, Reply<DCR> done) override {
        call<Function::control_transfer>(std::move(done), id, a);
    }
    void dashboardSnapshot(Reply<records::DashboardSnapshot> done) override {
        call<Function::dashboard_snapshot>(std::move(done));
    }
    void decideConflict(const records::DecideConflictCommand& c, Reply<DCR> done) override {
        call<Function::decide_conflict>(std::move(done), c);
    }
    void decideIncoming(const records::DecideIncomingCommand& c, Reply<DCR> done) override {
        call<Function::decide_incoming>(std::move(done), c);
    }
    void deleteTransferRecord(const std::string& id, Reply<DCR> done) override {
        call<Function::delete_transfer_record>(std::move(done), id);
    }
    void engineVersion(Reply<std::string> done) override { call<Function::engine_version>(std::move(done)); }
    void fallbackConnectionDetails(Reply<records::FallbackConnectionDetails> done) override {
        call<Function::fallback_connection_details>(std::move(done));
    }
    void ingestNativeDiscovery(const records::NativeDiscoveryObservation& o, Reply<Unit> done) override {
        call<Function::ingest_native_discovery>(std::move(done), o);
    }
    void initializeDashboardEngine(const records::DashboardEngineConfig& c,
                                   Reply<records::DashboardEngineInitialization> done) override {
        call<Function::initialize_dashboard_engine>(std::move(done), c);
    }
    void initializeEngine(Reply<Unit> done) override { call<Function::initialize_engine>(std::move(done)); }
    void nativeNetworkChanged(Reply<Unit> done) override { call<Function::native_network_changed>(std::move(done)); }
    void recordReceiveDiagnostic(const std::string& line, Reply<Unit> done) override {
        call<Function::record_receive_diagnostic>(std::move(done), line);
    }
    void refreshDashboard(Reply<DCR> done) override { call<Function::refresh_dashboard>(std::move(done)); }
    void removeNativeDiscovery(const std::string& instance, Reply<Unit> done) override {
        call<Function::remove_native_discovery>(std::move(done), instance);
    }
    void retryTransfer(const std::string& id, Reply<DCR> done) override {
        call<Function::retry_transfer>(std::move(done), id);
    }
    void retryTransferWithLinkPolicy(const std::string& id, bool policy, Reply<DCR> done) override {
        call<Function::retry_transfer_with_link_policy>(std::move(done), id, policy);
    }
    void setAutoReceiveRule(const records::SetAutoReceiveRuleCommand& c, Reply<DCR> done) override {
        call<Function::set_auto_receive_rule>(std::move(done), c);
    }
    void setNativeDiscoveryStatus(records::DiscoveryStatus s, Reply<Unit> done) override {
        call<Function::set_native_discovery_status>(std::move(done), s);
    }
    void startSend(const records::StartSendCommand& c, Reply<DCR> done) override {
        call<Function::start_send>(std::move(done), c);
    }
    void textTransferPath(const std::string& id, Reply<std::string> done) override {
        call<Function::text_transfer_path>(std::move(done), id);
    }
    void transferRevealPath(const std::string& id, Reply<std::string> done) override {
        call<Function::transfer_reveal_path>(std::move(done), id);
    }
    void unblockDevice(const std::string& id, Reply<DCR> done) override {
        call<Function::unblock_device>(std::move(done), id);
    }
    void updateLocalDeviceDisplayName(const std::string& name, Reply<DCR> done) override {
        call<Function::update_local_device_display_name>(std::move(done), name);
    }
    StreamPtr<records::DashboardSnapshot> watchDashboard() override {
        return open_stream<records::DashboardSnapshot, Function::watch_dashboard>();
    }
    StreamPtr<records::TransferDetailSnapshot> watchTransferDetails(const std::string& id) override {
        // Only the id is passed here; open_stream appends the port after it.
        return open_stream<records::TransferDetailSnapshot, Function::watch_transfer_details>(id);
    }
};

}  // namespace

void installQtDelivery() {
    // init may come here again after a failed attempt, and a second pass would register the
    // shutdown routine twice.
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Tasks the runtime hands to its executor run on the GUI loop this way.
    Runtime::instance().set_executor([](std::function<void()> task) { post(std::move(task)); });
    // From the application's teardown on, the engine discards what it would post.
    qAddPostRoutine([] { Runtime::instance().shutdown(); });
}

Outcome<QString> engineLibraryPath(const std::function<void(const QString&)>& debug) {
#ifdef PELVANE_ENGINE_OVERRIDE
    // An unset or empty variable falls through to the normal lookup.
    if (const char* dir = std::getenv("PELVANE_ENGINE_DIR"); dir && *dir) {
        const QString folder = QString::fromLocal8Bit(dir);
        if (!QDir::isAbsolutePath(folder))
            return Failure::stateError("PELVANE_ENGINE_DIR must be an absolute path: " + folder);
        const QString path = QDir::cleanPath(folder + "/libpelvane_ffi.so");
        if (debug) debug("Engine library override: " + path);
        return path;
    }
#else
    (void)debug;
#endif
    char buffer[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return Failure::stateError("cannot read /proc/self/exe");
    buffer[n] = '\0';
    const QString exe = QString::fromLocal8Bit(buffer, static_cast<qsizetype>(n));
    // The library is looked up beside the program's folder, whatever the current directory:
    // /opt/app/bin/ui gives /opt/app/lib/libpelvane_ffi.so. Whether the file exists is not checked
    // here.
    return QDir::cleanPath(QFileInfo(exe).absolutePath() + "/../lib/libpelvane_ffi.so");
}

std::shared_ptr<BridgeCalls> nativeLibApi() {
    // One shared object serves all callers. It can be fetched before init; its calls then answer
    // notInitialized.
    static auto api = std::make_shared<NativeLibApi>();
    return api;
}

NativeLib& NativeLib::instance() {
    static NativeLib lib;
    return lib;
}

// Tells only that the library is loaded and bound, not that the engine's initialisation succeeded.
bool NativeLib::bound() const { return m_bound; }

void NativeLib::init(const QString& path, const std::function<void(const QString&)>& debug, Reply<Unit> done) {
    if (!m_bound) {
        installQtDelivery();
        // Starts as the expected hash, so a difference afterwards means the library reported
        // another one. Other opening errors leave it equal and skip the hash message.
        std::int32_t engine_hash = records::kContentHash;
        auto opened =
            pelvane::bridge_runtime::open_engine_library(path.toStdString(), records::kContentHash, &engine_hash);
        if (!opened) {
            if (engine_hash != records::kContentHash && debug)
                debug(QString("Engine library refused: content hash ui=%1 engine=%2")
                          .arg(records::kContentHash)
                          .arg(engine_hash));
            Failure failure = Failure::stateError(QString::fromStdString(opened.error()));
            // Both flags are still false at this point, so a later init can try again, even with
            // another path.
            post([done = std::move(done), failure] { done(failure); });
            return;
        }
        // Binding comes before the flags, because call uses the runtime's engine as soon as
        // g_bound is true.
        Runtime::instance().bind(*opened);
        m_bound = true;
        g_bound = true;
    }
    // Also after a failed earlier run: the engine's initialisation may run again.
    nativeLibApi()->initializeEngine(std::move(done));
}

}  // namespace pelvane::ui::bridge
