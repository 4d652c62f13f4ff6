// The UI's bridge calls against the engine's function table, function by function: each call the
// UI makes (through the real binding, into a library that records what arrives) must carry the
// id of the function it means, arguments that read as that function's arguments the way the
// engine's dispatcher reads them, and must take an error answer as a text exactly where that
// function answers one. Ids are positions in the definition, so a function added to the
// definition moves the ids of the others: a UI that does not follow fails here, although the
// content hash still matches. The second program is built, with its recording library, from the
// definition with a function added before all others.

#include <pelvane/ui/bridge/native_lib.hpp>
#include <pelvane/ui/bridge/records.hpp>

#include "gui_application.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

using namespace pelvane::ui;
namespace records = bridge::records;
namespace signature = records::signature;
using records::Function;

// ---- the engine's side: the dispatcher's table, expanded from the definition as it does ----

// How the engine reads the kinds that only function signatures have.
template <typename Kind>
struct EngineArgument {
    using type = Kind;
};
template <>
struct EngineArgument<signature::StreamPort> {
    using type = std::string;
};
template <>
struct EngineArgument<signature::UiFunctionHandle> {
    using type = std::uint64_t;
};

template <typename... Kinds>
bool read_arguments(std::type_identity<std::tuple<Kinds...>>, const std::vector<std::uint8_t>& bytes,
                    std::string* failure) {
    records::Reader r(bytes.data(), bytes.size());
    // In wire order, as the dispatcher reads them; then every byte must have been read.
    (records::read<typename EngineArgument<Kinds>::type>(r), ...);
    if (!r.failed() && r.position() != bytes.size()) r.fail(records::end_check_text(std::int64_t(bytes.size()), r.position()));
    *failure = r.failure();
    return !r.failed();
}

template <Function F>
bool reads_as_arguments_of(const std::vector<std::uint8_t>& bytes, std::string* failure) {
    return read_arguments(std::type_identity<typename records::Signature<F>::Arguments>{}, bytes, failure);
}

struct EngineFunction {
    std::int32_t id;
    std::string_view name;
    bool fallible;
    bool (*reads_arguments)(const std::vector<std::uint8_t>&, std::string*);
};
#define PELVANE_ENGINE_FUNCTION(id, function, args, result)                                        \
    EngineFunction{id, #function, records::Signature<Function::function>::fallible,                \
                   &reads_as_arguments_of<Function::function>},
const EngineFunction kEngineFunctions[] = {PELVANE_BRIDGE_FUNCTIONS(PELVANE_ENGINE_FUNCTION)};
#undef PELVANE_ENGINE_FUNCTION

const EngineFunction* engine_function(std::int32_t id) {
    for (const auto& f : kEngineFunctions)
        if (f.id == id) return &f;
    return nullptr;
}

// ---- the UI's side: every call of BridgeCalls, by the name of the function it means ----

// What came back to the UI: the failure of the recorded call's error answer.
struct Answer {
    std::optional<Failure> failure;
    bool arrived = false;
    template <typename T>
    Reply<T> reply() {
        return [this](Outcome<T> outcome) {
            arrived = true;
            if (!outcome.ok()) failure = outcome.failure();
        };
    }
    std::shared_ptr<void> stream;  // a stream lives as long as someone holds it
    template <typename T>
    void listen(const StreamPtr<T>& opened) {
        stream = opened;
        opened->listen({[](const T&) {}, [this](const Failure& f) {
                            arrived = true;
                            failure = f;
                        },
                        [this] { arrived = true; }});
    }
};

using Calls = bridge::BridgeCalls;

struct UiCall {
    const char* function;
    std::function<void(Calls&, Answer&)> make;
};

using DCR = records::DashboardCommandResult;

std::vector<UiCall> ui_calls() {
    records::StartSendCommand send{"device", {{"/home/a.txt", "a.txt", 3, false, false, false}}, 1};
    return {
        {"add_fallback_connection", [](Calls& c, Answer& a) { c.addFallbackConnection({"link"}, a.reply<DCR>()); }},
        {"clear_private_cache", [](Calls& c, Answer& a) { c.clearPrivateCache(a.reply<std::uint64_t>()); }},
        {"clear_transfer_records",
         [](Calls& c, Answer& a) { c.clearTransferRecords(records::TransferDirection::receive, a.reply<DCR>()); }},
        {"control_transfer",
         [](Calls& c, Answer& a) {
             c.controlTransfer("t1", records::DashboardTransferAction::cancel, a.reply<DCR>());
         }},
        {"dashboard_snapshot",
         [](Calls& c, Answer& a) { c.dashboardSnapshot(a.reply<records::DashboardSnapshot>()); }},
        {"decide_conflict",
         [](Calls& c, Answer& a) {
             c.decideConflict({"c1", records::DashboardConflictDecision::rename}, a.reply<DCR>());
         }},
        {"decide_incoming",
         [](Calls& c, Answer& a) {
             c.decideIncoming({"t1", records::DashboardIncomingAction::accept, records::DashboardConflictPolicy::skip},
                              a.reply<DCR>());
         }},
        {"delete_transfer_record", [](Calls& c, Answer& a) { c.deleteTransferRecord("t1", a.reply<DCR>()); }},
        {"engine_version", [](Calls& c, Answer& a) { c.engineVersion(a.reply<std::string>()); }},
        {"fallback_connection_details",
         [](Calls& c, Answer& a) { c.fallbackConnectionDetails(a.reply<records::FallbackConnectionDetails>()); }},
        {"ingest_native_discovery",
         [](Calls& c, Answer& a) {
             c.ingestNativeDiscovery({"Desk._pelvane._tcp.local.", "id", "Desk", {"10.0.0.2:7000"}, {"tls"}, 30},
                                     a.reply<Unit>());
         }},
        {"initialize_dashboard_engine",
         [](Calls& c, Answer& a) {
             c.initializeDashboardEngine({"/support", "/downloads", "Desk", true, false},
                                         a.reply<records::DashboardEngineInitialization>());
         }},
        {"initialize_engine", [](Calls& c, Answer& a) { c.initializeEngine(a.reply<Unit>()); }},
        {"native_network_changed", [](Calls& c, Answer& a) { c.nativeNetworkChanged(a.reply<Unit>()); }},
        {"record_receive_diagnostic",
         [](Calls& c, Answer& a) { c.recordReceiveDiagnostic("line", a.reply<Unit>()); }},
        {"refresh_dashboard", [](Calls& c, Answer& a) { c.refreshDashboard(a.reply<DCR>()); }},
        {"remove_native_discovery",
         [](Calls& c, Answer& a) { c.removeNativeDiscovery("Desk._pelvane._tcp.local.", a.reply<Unit>()); }},
        {"retry_transfer", [](Calls& c, Answer& a) { c.retryTransfer("t1", a.reply<DCR>()); }},
        {"retry_transfer_with_link_policy",
         [](Calls& c, Answer& a) { c.retryTransferWithLinkPolicy("t1", true, a.reply<DCR>()); }},
        {"set_auto_receive_rule",
         [](Calls& c, Answer& a) { c.setAutoReceiveRule({"device", true}, a.reply<DCR>()); }},
        {"set_native_discovery_status",
         [](Calls& c, Answer& a) { c.setNativeDiscoveryStatus(records::DiscoveryStatus::denied, a.reply<Unit>()); }},
        {"start_send", [send](Calls& c, Answer& a) { c.startSend(send, a.reply<DCR>()); }},
        {"text_transfer_path", [](Calls& c, Answer& a) { c.textTransferPath("t1", a.reply<std::string>()); }},
        {"transfer_reveal_path", [](Calls& c, Answer& a) { c.transferRevealPath("t1", a.reply<std::string>()); }},
        {"unblock_device", [](Calls& c, Answer& a) { c.unblockDevice("device", a.reply<DCR>()); }},
        {"update_local_device_display_name",
         [](Calls& c, Answer& a) { c.updateLocalDeviceDisplayName("Desk", a.reply<DCR>()); }},
        {"watch_dashboard", [](Calls& c, Answer& a) { a.listen(c.watchDashboard()); }},
        {"watch_transfer_details", [](Calls& c, Answer& a) { a.listen(c.watchTransferDetails("t1")); }},
    };
}

struct Recorded {
    std::int32_t id = 0;
    std::vector<std::uint8_t> arguments;
};

Recorded last_call() {
    void* library = ::dlopen(PELVANE_RECORDING_ENGINE, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(library, nullptr) << "the recording engine is not loaded";
    if (library == nullptr) return {};
    using LastCall = std::int32_t (*)(std::uint8_t*, std::int32_t, std::int32_t*);
    auto last = reinterpret_cast<LastCall>(::dlsym(library, "recording_engine_last_call"));
    Recorded recorded;
    std::int32_t length = 0;
    recorded.id = last(nullptr, 0, &length);
    recorded.arguments.resize(static_cast<std::size_t>(length));
    recorded.id = last(recorded.arguments.data(), length, &length);
    ::dlclose(library);
    return recorded;
}

TEST(PELVANE_CALLS_SUITE, EveryCallReachesTheFunctionItNamesWithItsShape) {
    client_test_application();
    std::optional<Outcome<Unit>> bound;
    bridge::NativeLib::instance().init(PELVANE_RECORDING_ENGINE, {}, [&](Outcome<Unit> r) { bound = r; });
    ASSERT_TRUE(spin_until([&] { return bound.has_value(); }));
    // Same definition on both sides: the content hash is accepted and the binding stays.
    ASSERT_TRUE(bridge::NativeLib::instance().bound()) << bound->failure().text.toStdString();

    auto api = bridge::nativeLibApi();
    const auto calls = ui_calls();
    EXPECT_EQ(calls.size(), 28u);
    for (const auto& call : calls) {
        SCOPED_TRACE(call.function);
        Answer answer;
        call.make(*api, answer);
        ASSERT_TRUE(spin_until([&] { return answer.arrived; }));
        const Recorded recorded = last_call();
        const EngineFunction* reached = engine_function(recorded.id);
        ASSERT_NE(reached, nullptr) << "id " << recorded.id << " is no function of the definition";
        EXPECT_EQ(reached->name, call.function) << "id " << recorded.id;
        std::string failure;
        EXPECT_TRUE(reached->reads_arguments(recorded.arguments, &failure))
            << "the arguments do not read as those of " << reached->name << ": " << failure;
        // The error answer is a text exactly where the function answers one.
        ASSERT_TRUE(answer.failure.has_value());
        if (reached->fallible) {
            EXPECT_EQ(answer.failure->kind, Failure::Kind::engine);
            EXPECT_EQ(answer.failure->text.toStdString(), "recorded");
        } else {
            EXPECT_EQ(answer.failure->kind, Failure::Kind::rawError) << answer.failure->text.toStdString();
        }
    }
}

}  // namespace
