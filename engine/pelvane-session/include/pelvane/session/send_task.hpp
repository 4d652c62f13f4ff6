#pragma once
// A send from preparation to its end, retries while the receiver is not in the foreground
// included, and the sources kept for a later retry (at most 64 sends).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "pelvane/context/send_request.hpp"
#include "pelvane/core/manifest.hpp"
#include "pelvane/session/envelopes.hpp"

namespace pelvane::ffi {

class Engine;

inline constexpr std::size_t kRetainedSends = 64;
inline constexpr std::chrono::seconds kForegroundWait{300};
inline constexpr std::chrono::seconds kForegroundRetry{3};

// What the engine keeps of a send for a retry.
struct RetainedSend {
  SendRequest request;
  core::LinkPolicy link_policy = core::LinkPolicy::Ask;
  std::optional<std::filesystem::path> staging;  // the package staging folder of its scan
};

// "native-fd:v1:", "native-dir:v1:" or "native-dir-file:v1:".
bool is_native_locator(std::string_view locator);
bool has_native_sources(const SendRequest& request);

// Keeps the request (link policy Ask, no staging); at 64 entries the smallest id goes first,
// and when its task failed its claims and unused staging are released.
void retain_send_sources(Engine& engine, const std::string& transfer_id, const SendRequest& request);
std::shared_ptr<RetainedSend> retained_send(Engine& engine, const std::string& transfer_id);
void release_retained_sources(Engine& engine, const std::string& transfer_id);
void remove_package_staging_if_unused(Engine& engine, const std::string& transfer_id,
                                      const RetainedSend& entry);
// A cancel or a deleted record: the retained entry, and host-provided claims and leases.
void release_transfer_sources(Engine& engine, const std::string& transfer_id);
// Tells the host's watcher about each released folder lease of the transfer.
void release_directory_leases(const std::string& transfer_id);

bool should_wait_for_peer(std::string_view code);

// The limits of a send. Success: the total size.
CodeResult<std::uint64_t> check_send_limits(const std::vector<core::ManifestItem>& items, bool is_text,
                                            bool is_clipboard);

// Starts the task on the session runtime; without one the failure "session.not_running" is
// recorded at once.
void spawn_send_task(const std::shared_ptr<Engine>& engine, const std::string& transfer_id,
                     const SendRequest& request);
// The task body. Its outcome goes to the engine's events, the database and the log; the failure
// it ended with (none on success) is also returned for callers that wait for it.
asio::awaitable<std::optional<EngineFailure>> run_send_task(std::shared_ptr<Engine> engine,
                                                            std::string transfer_id, SendRequest request);

}  // namespace pelvane::ffi
