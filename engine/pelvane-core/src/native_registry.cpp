/*
 * Keeps a process-wide table of file descriptors and directory leases registered by the host, and
 * turns text locators back into descriptors. A registered file gets a numbered locator, can be
 * claimed by an owner, is opened through duplicates, and leaves the table when released or when
 * its owner's claims are dropped. Files below a lease and scoped references have no descriptor
 * here: resolve_through_host asks the installed resolver, which answers with the locator of a
 * temporary registration. Separate mutexes guard files, leases and the watcher; code that needs
 * both files and leases locks files first.
 */
#include "pelvane/core/native_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "pelvane/core/codes.hpp"
#include "pelvane/core/detail/unique_fd.hpp"

namespace pelvane::core {
namespace {

using detail::UniqueFd;

struct FileEntry {
  std::shared_ptr<UniqueFd> fd;
  // Empty until claim_native_sources sets it. An owned entry is left alone by release_native_file
  // and goes with release_native_claims.
  std::optional<std::string> owner;
};

struct Registry {
  std::mutex files_lock;
  std::map<std::string, FileEntry, std::less<>> files;
  std::mutex leases_lock;
  // Maps a lease id to its owner; an empty optional means registered but unclaimed.
  std::map<std::string, std::optional<std::string>, std::less<>> leases;
  std::atomic<std::uint64_t> next_number{1};
  std::mutex watcher_lock;
  // Shared so that a call in progress keeps its copy alive after the watcher is replaced or
  // cleared.
  std::shared_ptr<NativeResolver> resolver;
  std::shared_ptr<NativeLeaseRelease> release;
  std::chrono::milliseconds timeout{kResolverTimeout};
};

Registry& registry() {
  static Registry* instance = new Registry();  // lives for the whole process
  return *instance;
}

std::string selection_io_code(int e) {
  return (e == EACCES || e == EPERM) ? codes::kSelectionPermissionDenied : codes::kSelectionIoFailed;
}

// Accepts 1 to 64 ASCII letters, digits or hyphens. Refusing the colon matters, since lease_of
// ends the id at the first colon of a folder-file locator.
bool valid_lease_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "native-fd:v1:N[:rest]" -> "native-fd:v1:N"; other texts are their own key.
std::string_view file_key(std::string_view locator) {
  if (!locator.starts_with(kNativeFdPrefix)) return locator;
  std::size_t colon = locator.find(':', kNativeFdPrefix.size());
  return colon == std::string_view::npos ? locator : locator.substr(0, colon);
}

// The returned view points into the locator, which must outlive it. After kNativeDirFilePrefix,
// "L1:rest" gives "L1", and text without a colon gives nothing.
std::optional<std::string_view> lease_of(std::string_view locator) {
  if (locator.starts_with(kNativeDirPrefix)) return locator.substr(kNativeDirPrefix.size());
  if (locator.starts_with(kNativeDirFilePrefix)) {
    std::string_view rest = locator.substr(kNativeDirFilePrefix.size());
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return rest.substr(0, colon);
  }
  return std::nullopt;
}

// Turns the host's callback into a blocking call and returns a descriptor that the caller must
// close. Call it without a registry lock held: the host registers its answer first, and
// register_native_file takes files_lock.
Result<int, std::string> resolve_through_host(std::string_view locator) {
  Registry& r = registry();
  std::shared_ptr<NativeResolver> resolver;
  std::chrono::milliseconds timeout;
  {
    // Copied under the lock but called outside it, so the resolver may itself change the watcher
    // without a deadlock.
    std::lock_guard lock(r.watcher_lock);
    resolver = r.resolver;
    timeout = r.timeout;
  }
  if (!resolver || !*resolver) return fail(std::string(codes::kFileSourcePermission));
  struct Wait {
    std::mutex lock;
    std::condition_variable cv;
    std::optional<std::string> answer;
    bool abandoned = false;
  };
  // Shared with the callback because an answer can arrive after this function has timed out and
  // returned.
  auto wait = std::make_shared<Wait>();
  (*resolver)(std::string(locator), [wait](std::string answer) {
    {
      std::lock_guard lock(wait->lock);
      if (!wait->abandoned) {
        if (!wait->answer) wait->answer = std::move(answer);
        wait->cv.notify_all();
        return;
      }
    }
    // Nobody waits any more: drop the host's temporary registration so it does not linger.
    if (answer.starts_with(kNativeFdPrefix)) release_native_file(answer);
  });
  std::string answer;
  {
    std::unique_lock lock(wait->lock);
    // The predicate is tested before sleeping, so an answer given during the resolver call itself
    // is not missed. On timeout, abandoned is set under the same lock, so the callback sees either
    // a live wait or an abandoned one, with no gap between.
    if (!wait->cv.wait_for(lock, timeout, [&] { return wait->answer.has_value(); })) {
      wait->abandoned = true;
      return fail(std::string(codes::kFileSourcePermission));
    }
    answer = *wait->answer;
  }
  if (!answer.starts_with(kNativeFdPrefix)) return fail(std::string(codes::kFileSourcePermission));
  // The order matters: the duplicate outlives the temporary entry, while releasing first would
  // leave nothing to open.
  auto opened = open_native_file(answer);
  release_native_file(answer);
  return opened;
}

}  // namespace

// The caller keeps its own fd and the registry stores a duplicate. Duplicates share one file
// offset, so the seeks that measure the size also leave the caller's descriptor at the start.
Result<NativeFileRegistration, std::string> register_native_file(int fd) {
  if (fd < 0) return fail(std::string(codes::kSelectionInvalidDescriptor));
  // The 3 keeps the duplicate clear of standard input, output and error.
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!dup.valid()) return fail(std::string(codes::kSelectionInvalidDescriptor));
  struct stat st {};
  if (::fstat(dup.get(), &st) != 0) return fail(selection_io_code(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(codes::kSelectionUnsupportedType));
  off_t end = ::lseek(dup.get(), 0, SEEK_END);
  if (end < 0) return fail(std::string(codes::kSelectionNotSeekable));
  if (::lseek(dup.get(), 0, SEEK_SET) < 0) return fail(std::string(codes::kSelectionNotSeekable));
  Registry& r = registry();
  // Taken before the limit check, so a refused registration uses up a number and the numbering can
  // have gaps.
  std::uint64_t number = r.next_number.fetch_add(1);
  std::string locator = std::string(kNativeFdPrefix) + std::to_string(number);
  {
    std::lock_guard lock(r.files_lock);
    if (r.files.size() >= kMaxNativeFiles) return fail(std::string(codes::kSelectionLimit));
    r.files[locator] = FileEntry{std::make_shared<UniqueFd>(dup.release()), std::nullopt};
  }
  return NativeFileRegistration{locator, static_cast<std::uint64_t>(end)};
}

Result<std::string, std::string> register_native_directory(std::string_view lease_id) {
  if (!valid_lease_id(lease_id)) return fail(std::string(codes::kSelectionInvalidLease));
  Registry& r = registry();
  std::lock_guard lock(r.leases_lock);
  // A duplicate id and a full table give the same code.
  if (r.leases.size() >= kMaxNativeLeases || r.leases.contains(lease_id)) {
    return fail(std::string(codes::kSelectionLimit));
  }
  r.leases.emplace(std::string(lease_id), std::nullopt);
  return std::string(kNativeDirPrefix) + std::string(lease_id);
}

// Trailing text in the locator is cut by file_key. An unknown or claimed file is left as it is,
// without an error.
void release_native_file(std::string_view locator) {
  Registry& r = registry();
  std::lock_guard lock(r.files_lock);
  auto it = r.files.find(file_key(locator));
  if (it != r.files.end() && !it->second.owner) r.files.erase(it);
}

// Returns true only if an unclaimed lease was removed; a malformed locator, an unknown lease and a
// claimed one all give false.
bool release_native_directory(std::string_view locator) {
  auto lease = lease_of(locator);
  if (!lease) return false;
  Registry& r = registry();
  std::lock_guard lock(r.leases_lock);
  auto it = r.leases.find(*lease);
  if (it == r.leases.end() || it->second) return false;
  r.leases.erase(it);
  return true;
}

// Claims nothing and ignores owners, so the answer can be out of date as soon as the locks are
// dropped; claim_native_sources checks again. Locators with other prefixes count as available, as
// does an empty list.
bool native_sources_available(const std::vector<std::string>& locators) {
  Registry& r = registry();
  std::lock_guard files_lock(r.files_lock);
  for (const auto& locator : locators) {
    if (locator.starts_with(kNativeFdPrefix) && !r.files.contains(file_key(locator))) return false;
  }
  std::lock_guard leases_lock(r.leases_lock);
  for (const auto& locator : locators) {
    if (!locator.starts_with(kNativeDirPrefix) && !locator.starts_with(kNativeDirFilePrefix)) continue;
    auto lease = lease_of(locator);
    if (!lease || !r.leases.contains(*lease)) return false;
  }
  return true;
}

// Checks each lease and file before writing the first owner, with both locks held throughout, so a
// failure leaves no partial claim. An owner may claim again what it already holds, while a
// different owner is refused.
Result<void, std::string> claim_native_sources(std::string_view owner, const std::vector<std::string>& locators) {
  // Sets fold repeats: two locators for file 7 with different trailing text give one key.
  std::set<std::string, std::less<>> keys;
  std::set<std::string, std::less<>> leases;
  for (const auto& locator : locators) {
    if (locator.starts_with(kNativeFdPrefix)) keys.emplace(file_key(locator));
    if (locator.starts_with(kNativeDirPrefix) || locator.starts_with(kNativeDirFilePrefix)) {
      auto lease = lease_of(locator);
      // A folder-file locator without a lease separator names nothing that could be claimed.
      if (!lease) return fail(std::string(codes::kFileSourcePermission));
      leases.emplace(*lease);
    }
  }
  Registry& r = registry();
  std::lock_guard files_lock(r.files_lock);
  std::lock_guard leases_lock(r.leases_lock);
  for (const auto& lease : leases) {
    auto it = r.leases.find(lease);
    if (it == r.leases.end() || (it->second && *it->second != owner)) {
      return fail(std::string(codes::kFileSourcePermission));
    }
  }
  for (const auto& key : keys) {
    auto it = r.files.find(key);
    if (it == r.files.end() || (it->second.owner && *it->second.owner != owner)) {
      return fail(std::string(codes::kFileSourcePermission));
    }
  }
  for (const auto& key : keys) r.files.find(key)->second.owner = std::string(owner);
  for (const auto& lease : leases) r.leases.find(lease)->second = std::string(owner);
  return {};
}

// Removes the owner's files from the table instead of making them unclaimed again. Descriptors
// already opened from them stay usable, and leases are left to release_directory_leases.
void release_native_claims(std::string_view owner) {
  Registry& r = registry();
  std::lock_guard lock(r.files_lock);
  std::erase_if(r.files, [&](const auto& item) { return item.second.owner && *item.second.owner == owner; });
}

// Returns the removed ids because the host is not told here, where leases_lock is held; telling it
// is the work of notify_lease_released.
std::vector<std::string> release_directory_leases(std::string_view owner) {
  Registry& r = registry();
  std::vector<std::string> released;
  std::lock_guard lock(r.leases_lock);
  for (auto it = r.leases.begin(); it != r.leases.end();) {
    if (it->second && *it->second == owner) {
      released.push_back(it->first);
      it = r.leases.erase(it);
    } else {
      ++it;
    }
  }
  return released;
}

// Returns a new descriptor that the caller must close. It shares its file offset with the
// registered one, and the entry's owner is not checked.
Result<int, std::string> open_native_file(std::string_view locator) {
  Registry& r = registry();
  std::lock_guard lock(r.files_lock);
  auto it = r.files.find(file_key(locator));
  if (it == r.files.end()) return fail(std::string(codes::kFileSourcePermission));
  int dup = ::fcntl(it->second.fd->get(), F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return fail(selection_io_code(errno));
  return dup;
}

Result<int, std::string> open_native_directory_file(std::string_view locator) {
  auto lease = lease_of(locator);
  if (!lease) return fail(std::string(codes::kFileSourcePermission));
  {
    // This scope drops the lock before the host is asked, so a slow answer does not block other
    // lease calls until the timeout.
    Registry& r = registry();
    std::lock_guard lock(r.leases_lock);
    if (!r.leases.contains(*lease)) return fail(std::string(codes::kFileSourcePermission));
  }
  return resolve_through_host(locator);
}

Result<int, std::string> open_scoped_reference(std::string_view locator) {
  bool content = locator.size() >= kContentPrefix.size() && locator.starts_with(kContentPrefix);
  bool scoped = locator.size() >= kIosScopedPrefix.size() && locator.starts_with(kIosScopedPrefix);
  if (!content && !scoped) return fail(std::string(codes::kFileSourcePermission));
  return resolve_through_host(locator);
}

// Cuts at the first colon after the prefix, so colons inside the reference survive: "7:R" after
// kNativeFdPrefix gives R, provided R starts with kContentPrefix or kIosScopedPrefix.
std::optional<std::string> embedded_durable_locator(std::string_view locator) {
  std::string_view rest;
  if (locator.starts_with(kNativeFdPrefix)) {
    rest = locator.substr(kNativeFdPrefix.size());
  } else if (locator.starts_with(kNativeDirFilePrefix)) {
    rest = locator.substr(kNativeDirFilePrefix.size());
  } else {
    return std::nullopt;
  }
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  rest = rest.substr(colon + 1);
  if (rest.starts_with(kContentPrefix) || rest.starts_with(kIosScopedPrefix)) return std::string(rest);
  return std::nullopt;
}

// Swaps both callbacks and the timeout under one lock, so resolve_through_host cannot pair a new
// resolver with an old timeout.
void set_directory_files_watcher(NativeResolver resolver, NativeLeaseRelease release,
                                 std::chrono::milliseconds timeout) {
  Registry& r = registry();
  std::lock_guard lock(r.watcher_lock);
  r.resolver = std::make_shared<NativeResolver>(std::move(resolver));
  r.release = std::make_shared<NativeLeaseRelease>(std::move(release));
  r.timeout = timeout;
}

void clear_directory_files_watcher() {
  Registry& r = registry();
  std::lock_guard lock(r.watcher_lock);
  r.resolver.reset();
  r.release.reset();
  r.timeout = kResolverTimeout;
}

// The callback runs after watcher_lock is dropped, so it may set or clear the watcher itself.
void notify_lease_released(const std::string& lease_id) {
  Registry& r = registry();
  std::shared_ptr<NativeLeaseRelease> release;
  {
    std::lock_guard lock(r.watcher_lock);
    release = r.release;
  }
  if (release && *release) (*release)(lease_id);
}

// Leaves next_number and the watcher as they are, so a locator from before the reset does not
// match a file registered later.
void reset_native_registry_for_testing() {
  Registry& r = registry();
  {
    std::lock_guard lock(r.files_lock);
    r.files.clear();
  }
  std::lock_guard lock(r.leases_lock);
  r.leases.clear();
}

}  // namespace pelvane::core
