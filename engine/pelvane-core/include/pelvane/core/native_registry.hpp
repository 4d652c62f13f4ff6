#pragma once
// Process-wide registry of host-provided sources: files handed over as open descriptors
// ("native-fd:v1:N"), folders held by the host as leases ("native-dir:v1:ID"), files inside
// them ("native-dir-file:v1:ID:REST") and the host's durable references ("content://",
// "ios-scoped:v1:"). Every function is thread-safe; the resolver is never called under a lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/base/result.hpp"

namespace pelvane::core {

inline constexpr std::string_view kNativeFdPrefix = "native-fd:v1:";
inline constexpr std::string_view kNativeDirPrefix = "native-dir:v1:";
inline constexpr std::string_view kNativeDirFilePrefix = "native-dir-file:v1:";
inline constexpr std::string_view kContentPrefix = "content://";
inline constexpr std::string_view kIosScopedPrefix = "ios-scoped:v1:";
inline constexpr std::size_t kMaxNativeFiles = 1000;
inline constexpr std::size_t kMaxNativeLeases = 8;
// How long a source open waits for the host's resolver before giving up.
inline constexpr std::chrono::seconds kResolverTimeout{30};

struct NativeFileRegistration {
  std::string locator;
  std::uint64_t size = 0;
};

// Registers a duplicate of `fd` (the caller keeps its own descriptor). Codes "selection.*".
Result<NativeFileRegistration, std::string> register_native_file(int fd);
Result<std::string, std::string> register_native_directory(std::string_view lease_id);
void release_native_file(std::string_view locator);
bool release_native_directory(std::string_view locator);
bool native_sources_available(const std::vector<std::string>& locators);
// All or nothing; "file.source_permission" when an item is missing or claimed by another owner.
Result<void, std::string> claim_native_sources(std::string_view owner, const std::vector<std::string>& locators);
void release_native_claims(std::string_view owner);
// Removes the owner's leases and returns their ids (the caller notifies the host).
std::vector<std::string> release_directory_leases(std::string_view owner);

// Each open gives a new descriptor owned by the caller, or a code.
Result<int, std::string> open_native_file(std::string_view locator);
Result<int, std::string> open_native_directory_file(std::string_view locator);
Result<int, std::string> open_scoped_reference(std::string_view locator);
std::optional<std::string> embedded_durable_locator(std::string_view locator);

// The host's resolver: gets a locator and must call `answer` once, from any thread.
using NativeResolver = std::function<void(std::string locator, std::function<void(std::string)> answer)>;
using NativeLeaseRelease = std::function<void(std::string lease_id)>;
// Replaces the directory-files watcher; `timeout` bounds every wait for the resolver.
void set_directory_files_watcher(NativeResolver resolver, NativeLeaseRelease release,
                                 std::chrono::milliseconds timeout = kResolverTimeout);
void clear_directory_files_watcher();
// The watcher's release notification for one lease (no-op without a watcher).
void notify_lease_released(const std::string& lease_id);

// Test hook: empties both tables (the registration counter keeps counting).
void reset_native_registry_for_testing();

}  // namespace pelvane::core
