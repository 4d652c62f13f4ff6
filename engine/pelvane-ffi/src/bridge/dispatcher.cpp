// Wire steps and jobs of the 42 bridge functions, expanded from the bridge definition: each
// wire step reads the function's arguments in table order, each job calls its body and encodes
// the answer. The jobs below only adapt arguments where the body takes another shape.

#include "pelvane/ffi/bridge/dispatcher.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "pelvane/ffi/bridge/bodies.hpp"
#include "pelvane/ffi/bridge/messages.hpp"
#include "pelvane/ffi/bridge/ui_functions.hpp"
#include "state.hpp"

namespace pelvane::ffi::bridge {

// A stream argument: the UI port as decimal text.
struct StreamPort {
  std::int64_t port = 0;
};

// Signed 64-bit decimal with an optional leading sign and nothing else.
void read_value(Reader& r, StreamPort& value) {
  std::string text;
  read_value(r, text);
  // Stops at once so that the reader's own failure text is not replaced by the one about the
  // decimal number.
  if (r.failed()) return;
  std::string_view digits = text;
  bool negative = false;
  // Removes one sign at most. For "-42" this leaves negative set and "42" to check, while "--5"
  // leaves "-5", which the digit test refuses. Empty text and a lone sign leave nothing, which is
  // refused too.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  // A plus sign is not put back, because std::from_chars does not accept one: "+7" is parsed as
  // "7" and "-42" as "-42".
  std::int64_t port = 0;
  // Parse with the sign attached so that the most negative value fits.
  std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  const auto [end, error] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), port);
  // The digit test does not catch overflow, the error code does: 9223372036854775808 is all digits
  // but one too large, while -9223372036854775808 is accepted. On failure the value's port stays
  // as it was.
  if (!all_digits || error != std::errc() || end != signed_digits.data() + signed_digits.size()) {
    r.fail("stream port is not a decimal number: \"" + text + "\"");
    return;
  }
  value.port = port;
}

void read_value(Reader& r, UiFunctionHandle& value) {
  // Checks the handle without taking it over, so a call refused later in decoding has not used it
  // up. The job takes it over afterwards and has to check again, since the handle may have gone in
  // between.
  value.value = r.take_fixed<std::uint64_t>();
  if (!r.failed() && !handle_known(value.value)) r.fail("unknown UI function handle " + std::to_string(value.value));
}

namespace {

// Called from the jobs and not while decoding, so a call that is refused on the wire never opens a
// stream.
std::shared_ptr<StreamSink> open_stream(StreamPort port) { return std::make_shared<StreamSink>(port.port); }

std::shared_ptr<UiFunction> take_over(UiFunctionHandle handle) {
  auto function = take_over_handle(handle.value);
  // Thrown on a worker; run_job turns it into an internal failure for the caller's port.
  if (!function) throw InternalFailure("unknown UI function handle " + std::to_string(handle.value));
  return function;
}

// Jobs, one per function, named after it.
DashboardCommandResult add_fallback_connection_job(AddFallbackConnectionCommand c) { return add_fallback_connection(c); }
Fallible<u64> clear_private_cache_job() { return clear_private_cache(); }
DashboardCommandResult clear_transfer_records_job(TransferDirection direction) {
  return clear_transfer_records(direction == TransferDirection::receive);
}
DashboardCommandResult configure_relay_server_job(boolean enabled, opt<u16> fixed_port) {
  return configure_relay_server(enabled, fixed_port);
}
DashboardCommandResult control_transfer_job(text transfer_id, DashboardTransferAction action) {
  return control_transfer(transfer_id, action);
}
// Answers with a default-built snapshot and calls no body, so it reflects no state of the engine
// or the dashboard.
DashboardRelaySnapshot dashboard_relay_snapshot_default_job() { return DashboardRelaySnapshot{}; }
DashboardSnapshot dashboard_snapshot_job() { return dashboard_snapshot(); }
DashboardCommandResult decide_conflict_job(DecideConflictCommand c) { return decide_conflict(c); }
DashboardCommandResult decide_incoming_job(DecideIncomingCommand c) { return decide_incoming(c); }
DashboardCommandResult delete_transfer_record_job(text transfer_id) { return delete_transfer_record(transfer_id); }
text engine_version_job() { return kEngineVersion; }
void execute_engine_command_job(text command, StreamPort stream) { execute_engine_command(command, open_stream(stream)); }
Fallible<FallbackConnectionDetails> fallback_connection_details_job() { return fallback_connection_details(); }
Fallible<void> ingest_native_discovery_job(NativeDiscoveryObservation o) { return ingest_native_discovery(o); }
Fallible<DashboardEngineInitialization> initialize_dashboard_engine_job(DashboardEngineConfig config) {
  return initialize_dashboard_engine(config);
}
void initialize_engine_job() { initialize_engine(); }
DashboardCommandResult join_relay_server_job(text link) { return join_relay_server(link); }
Fallible<void> native_network_changed_job() { return native_network_changed(); }
void record_receive_diagnostic_job(text event) { record_receive_diagnostic(event); }
DashboardCommandResult refresh_dashboard_job() { return refresh_dashboard(); }
DashboardCommandResult regenerate_relay_join_code_job() { return regenerate_relay_join_code(); }
Fallible<text> register_native_directory_job(text lease_id) { return register_native_directory(lease_id); }
Fallible<RegisteredNativeFile> register_native_file_job(i32 fd) { return register_native_file(fd); }
Fallible<text> relay_qr_payload_job() {
  if (!engine_has_started()) return fail(std::string("dashboard.not_initialized"));
  return relay_qr_payload();
}
boolean release_native_directory_job(text locator) { return release_native_directory(locator); }
Fallible<void> release_native_file_job(text locator) { return release_native_file(locator); }
Fallible<void> remove_native_discovery_job(text instance) { return remove_native_discovery(instance); }
DashboardCommandResult remove_relay_server_job(text relay_id) { return remove_relay_server(relay_id); }
DashboardCommandResult retry_transfer_job(text transfer_id) { return retry_transfer(transfer_id, std::nullopt); }
// True gives policy 2 and false gives 1. False is therefore not the same as the plain retry, which
// passes no policy at all.
DashboardCommandResult retry_transfer_with_link_policy_job(text transfer_id, boolean flag) {
  return retry_transfer(transfer_id, static_cast<std::uint8_t>(flag ? 2 : 1));
}
DashboardCommandResult revoke_relay_client_job(text client_id) { return revoke_relay_client(client_id); }
DashboardCommandResult set_auto_receive_rule_job(SetAutoReceiveRuleCommand c) { return set_auto_receive_rule(c); }
Fallible<void> set_native_discovery_status_job(DiscoveryStatus status) { return set_native_discovery_status(status); }
DashboardCommandResult start_send_job(StartSendCommand c) { return start_send(c); }
Fallible<text> text_transfer_path_job(text transfer_id) { return text_transfer_path(transfer_id); }
Fallible<text> transfer_reveal_path_job(text transfer_id) { return transfer_reveal_path(transfer_id); }
DashboardCommandResult unblock_device_job(text identity) { return unblock_device(identity); }
DashboardCommandResult update_local_device_display_name_job(text name) { return update_local_device_display_name(name); }
void watch_dashboard_job(StreamPort stream) { watch_dashboard(open_stream(stream)); }
void watch_directory_files_job(UiFunctionHandle open, UiFunctionHandle release) {
  // Taken in a statement of its own so that open is taken over before release. If taking over
  // release throws, the unwind lets go of the function already taken.
  auto open_function = take_over(open);
  watch_directory_files(std::move(open_function), take_over(release));
}
void watch_receive_files_job(UiFunctionHandle publish) { watch_receive_files(take_over(publish)); }
void watch_transfer_details_job(text transfer_id, StreamPort stream) {
  watch_transfer_details(transfer_id, open_stream(stream));
}

// Answer encoders: 0 and the value; 0 alone for no value; 1 and the text for a failure.
template <class T>
Writer encode_answer(const T& value) {
  Writer w = result_message(Action::success);
  write_value(w, value);
  return w;
}
template <class T>
Writer encode_answer(const Fallible<T>& result) {
  // The more specialised overload, so a Fallible result comes here and a plain value goes to the
  // one above. A success is unwrapped and handed to that overload, which gives both kinds the same
  // wire form.
  if (!result) {
    Writer w = result_message(Action::error);
    write_value(w, result.error());
    return w;
  }
  // Chosen at compile time because a Fallible<void> has no value to pass on, so the other branch
  // would not compile for it.
  if constexpr (std::is_void_v<T>) {
    return result_message(Action::success);
  } else {
    return encode_answer(result.value());
  }
}

// A decoded call: runs its job and returns the answer message. Exceptions leave it only as
// internal failures, which run_job turns into action 3.
using Job = std::function<Writer()>;

// Reads the arguments now and leaves the call for later. It does not look at r.failed(), so a Job
// comes back even after a bad read, and the caller must test the reader before running it.
template <class Result, class... Args>
Job decode_call(Result (*job)(Args...), Reader& r) {
  // Braced initialisation reads the arguments left to right, in wire order.
  std::tuple<std::decay_t<Args>...> args{read<std::decay_t<Args>>(r)...};
  // The closure owns the decoded arguments, since dispatch releases the wire buffer before the job
  // runs; an argument type must not point into that buffer. Running moves the arguments out, so a
  // job is good for one run. They must also be copyable, because std::function requires it of what
  // it holds.
  return [job, args = std::move(args)]() mutable -> Writer {
    if constexpr (std::is_void_v<Result>) {
      std::apply(job, std::move(args));
      return result_message(Action::success);
    } else {
      return encode_answer(std::apply(job, std::move(args)));
    }
  };
}

// Left undefined, so anything but a plain function pointer as a job stops the build.
template <class Declared, class Function>
struct SameArguments;
// Compares after decay, so a job may take an argument by const reference where the definition
// names the bare type.
template <class... Declared, class Result, class... Args>
struct SameArguments<std::tuple<Declared...>, Result (*)(Args...)>
    : std::bool_constant<std::is_same_v<std::tuple<Declared...>, std::tuple<std::decay_t<Args>...>>> {};

// The job is a template argument, so each instance is an ordinary function with the same signature
// and its address fits FunctionEntry::wire. The two assertions make a job that drifts from the
// bridge definition a build error instead of a misread message.
template <auto JobFunction, class DeclaredArguments, class DeclaredResult>
Job wire_step(Reader& r) {
  static_assert(SameArguments<DeclaredArguments, decltype(JobFunction)>::value,
                "job arguments differ from the bridge definition");
  static_assert(std::is_same_v<decltype(std::apply(JobFunction, std::declval<DeclaredArguments>())), DeclaredResult>,
                "job result differs from the bridge definition");
  return decode_call(JobFunction, r);
}

struct FunctionEntry {
  std::int32_t id;
  std::string_view name;
  // Runs on the thread that calls dispatch; the Job it returns runs on a worker.
  Job (*wire)(Reader&);
};

// An argument list arrives in parentheses so that its commas do not split the macro call. Placing
// this name before it removes them: (text, i32) becomes text, i32 inside std::tuple.
#define PELVANE_BRIDGE_UNPAREN(...) __VA_ARGS__
// The name yields both the text and the job. For engine_version these are "engine_version" and
// &engine_version_job, so a table row without a job of that name does not compile.
#define PELVANE_BRIDGE_ENTRY(id, name, args, result) \
  FunctionEntry{id, #name, &wire_step<&name##_job, std::tuple<PELVANE_BRIDGE_UNPAREN args>, result>},
constexpr std::array kFunctions{PELVANE_BRIDGE_FUNCTIONS(PELVANE_BRIDGE_ENTRY)};
#undef PELVANE_BRIDGE_ENTRY
#undef PELVANE_BRIDGE_UNPAREN

// Proves what dispatch relies on when it uses id - 1 as the index. The strict comparison also
// rules out duplicate names. A name that begins another sorts first, so retry_transfer is 29 and
// retry_transfer_with_link_policy is 30; a function inserted before them moves both.
constexpr bool ids_follow_alphabetical_names() {
  for (std::size_t i = 0; i < kFunctions.size(); ++i) {
    if (kFunctions[i].id != static_cast<std::int32_t>(i + 1)) return false;
    if (i > 0 && !(kFunctions[i - 1].name < kFunctions[i].name)) return false;
  }
  return true;
}
static_assert(kFunctions.size() == PELVANE_BRIDGE_FUNCTION_COUNT);
static_assert(ids_follow_alphabetical_names(), "function ids must be the alphabetical positions of their names");

void post_internal_failure(std::int64_t port, std::string_view text) {
  post_message(port, kKindResult, internal_failure_message(text));
}

// A worker cancelled while it runs a job (the host's post function is a cancellation point)
// unwinds through here: that unwind must go on, or the process aborts.
void run_job(std::int64_t port, Job& job) {
  std::string failure;
  try {
    // The job finishes and its answer is encoded before anything is posted, so an exception from
    // either leaves the port free for the failure message below.
    post_message(port, kKindResult, job());
    return;
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const InternalFailure& e) {
    // An InternalFailure brings its own report. The handlers below wrap what they catch in one, so
    // failures of every kind reach the UI in the same form.
    failure = e.report();
  } catch (const std::exception& e) {
    failure = InternalFailure(e.what()).report();
  } catch (...) {
    failure = InternalFailure("").report();
  }
  // Posted after the handlers have ended, with a try block of its own, because an exception thrown
  // inside a handler would not be caught by its neighbours.
  try {
    post_internal_failure(port, failure);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Out of memory even for the failure text: the answer is lost, the worker goes on.
  }
}

std::string unknown_function_text(std::int32_t id) { return "unknown bridge function " + std::to_string(id); }

}  // namespace

void dispatch(std::int32_t function_id, std::int64_t reply_port, std::uint8_t* buffer, std::int32_t capacity,
              std::int32_t written) {
  // Ids start at 1, so with 42 functions both 0 and 43 are refused here. This exit has to release
  // the buffer itself, because it returns before the common release below.
  if (function_id < 1 || function_id > static_cast<std::int32_t>(kFunctions.size())) {
    detail::release_buffer(buffer);
    post_internal_failure(reply_port, unknown_function_text(function_id));
    return;
  }
  detail::WorkerPool& pool = detail::worker_pool();
  const FunctionEntry& entry = kFunctions[static_cast<std::size_t>(function_id - 1)];
  // A null buffer or a capacity of 0 or less gives the reader nothing to read; a negative capacity
  // cast to size_t would become a huge length.
  Reader r(buffer, buffer != nullptr && capacity > 0 ? static_cast<std::size_t>(capacity) : 0);
  Job job;
  try {
    job = entry.wire(r);
  } catch (const std::exception& e) {
    // An exception while decoding is recorded as a reader failure, so it leaves by the same path
    // as a malformed message and the empty job is never submitted.
    r.fail(e.what());
  }
  // The arguments must use up exactly the bytes written: with 12 written and 8 read, the two sides
  // disagree on the layout and the call is refused. The sign is tested before the cast, which
  // would wrap, and an earlier failure keeps its own text.
  if (!r.failed() && (written < 0 || r.position() != static_cast<std::size_t>(written))) {
    r.fail(end_check_text(written, r.position()));
  }
  // One release serves both the refused and the accepted call, and it comes after the last use of
  // the reader.
  detail::release_buffer(buffer);
  if (r.failed()) {
    post_internal_failure(reply_port, r.failure());
    return;
  }
  // The port and the job move into the task, so nothing in it refers to this stack frame once
  // dispatch has returned. The task is mutable because run_job takes the job by non-const
  // reference.
  pool.submit([reply_port, job = std::move(job)]() mutable { run_job(reply_port, job); });
}

// No function has a synchronous form, so every id, including those in the table, gets the
// unknown-function failure. It arrives through the reply port and not as a return value, and the
// buffer is released here as in dispatch.
void dispatch_sync(std::int32_t function_id, std::int64_t reply_port, std::uint8_t* buffer) {
  detail::release_buffer(buffer);
  post_internal_failure(reply_port, unknown_function_text(function_id));
}

void wait_for_idle_workers() { detail::worker_pool().wait_idle(); }

}  // namespace pelvane::ffi::bridge
