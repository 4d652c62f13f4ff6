/*
 * Gives a finished part file its final name inside one open folder and returns the name it got.
 * persist_part_file tries the wanted name first and replaces what is there only when overwrite is
 * set. If that fails in a way another name may cure, it tries numbered names such as "a (1).txt";
 * these go through persist_no_clobber, even when overwrite is set. Errors travel as errno values,
 * so a value must be saved before another system call can change it.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "pelvane/core/relative_path.hpp"
#include "part_file_internal.hpp"

namespace pelvane::core {
namespace {
std::atomic<int> g_rename_errno{0};
std::atomic<int> g_rename_failures_left{0};
}  // namespace

namespace testing {
// The error is stored before the count, so a rename that sees the count also sees the error to
// report.
void inject_rename_failures(int sys_errno, int count) {
  g_rename_errno = sys_errno;
  g_rename_failures_left = count;
}
}  // namespace testing
}  // namespace pelvane::core

namespace pelvane::core::detail {
namespace {

// True (with errno set) when a test asked this rename to fail.
bool injected_rename_failure() {
  if (g_rename_failures_left.load() <= 0) return false;
  --g_rename_failures_left;
  errno = g_rename_errno.load();
  return true;
}

int rename_at(int folder, const std::string& from, const std::string& to, unsigned flags) {
  if (injected_rename_failure()) return -1;
  return ::renameat2(folder, from.c_str(), folder, to.c_str(), flags);
}

bool is_unsupported_or_denied(int e) {
  IoErrorKind kind = io_error_kind(e);
  // Linux reports a file system without no-replace renames as EINVAL.
  return kind == IoErrorKind::PermissionDenied || kind == IoErrorKind::Unsupported || e == EINVAL;
}

}  // namespace

// "a.tar.gz" with 2 gives "a.tar (2).gz". A leading dot starts no extension, so ".profile" gives
// ".profile (2)".
std::string numbered_name(std::string_view name, unsigned n) {
  std::size_t dot = name.rfind('.');
  bool has_extension = dot != std::string_view::npos && dot > 0;
  std::string_view stem = has_extension ? name.substr(0, dot) : name;
  std::string suffix = " (" + std::to_string(n) + ")";
  if (has_extension) suffix += "." + std::string(name.substr(dot + 1));
  if (stem.size() + suffix.size() > kMaxComponentBytes) {
    if (suffix.size() >= kMaxComponentBytes) return {};
    // The stem is longer than keep here, so stem[keep] is in range below. The suffix " (1).txt"
    // takes 8 bytes and leaves the limit less 8 for the stem.
    std::size_t keep = kMaxComponentBytes - suffix.size();
    // Back off to the start of a UTF-8 sequence so no character is split.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    if (keep == 0) return {};
    stem = stem.substr(0, keep);
  }
  return std::string(stem) + suffix;
}

// True when another name may work: access was denied, or the name was reported as taken although
// nothing can be seen there.
bool numbered_name_retry_allowed(int e, int folder, const std::string& target) {
  IoErrorKind kind = io_error_kind(e);
  if (kind == IoErrorKind::PermissionDenied) return true;
  if (kind != IoErrorKind::AlreadyExists) return false;
  struct stat st {};
  return lstat_at(folder, target, &st) == ENOENT;
}

Result<void, int> persist_no_clobber(int folder, const std::string& part_name, const std::string& target) {
  if (rename_at(folder, part_name, target, RENAME_NOREPLACE) == 0) return {};
  int first = errno;
  struct stat st {};
  int probe = lstat_at(folder, target, &st);
  if (probe != ENOENT) return fail(first);  // the target exists, or cannot be examined
  if (!is_unsupported_or_denied(first)) return fail(first);
  // Placeholder route for file systems without a no-replace rename.
  int placeholder = ::openat(folder, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (placeholder < 0) return fail(errno);
  ::close(placeholder);
  // This rename may replace, but the name was free a moment ago: O_EXCL made the empty file it
  // lands on.
  if (rename_at(folder, part_name, target, 0) != 0) {
    int e = errno;
    ::unlinkat(folder, target.c_str(), 0);
    return fail(e);
  }
  return {};
}

Result<std::string, int> persist_part_file(int folder, const std::string& part_name,
                                           const std::string& destination_name, bool overwrite) {
  int first = 0;
  if (overwrite) {
    if (rename_at(folder, part_name, destination_name, 0) == 0) return destination_name;
    first = errno;
  } else {
    auto done = persist_no_clobber(folder, part_name, destination_name);
    if (done) return destination_name;
    first = done.error();
  }
  if (!numbered_name_retry_allowed(first, folder, destination_name)) return fail(first);
  // numbered_name shortens a name at UTF-8 boundaries, so a name in other bytes gets no numbered
  // variants.
  if (!is_valid_utf8(destination_name)) return fail(first);
  std::vector<std::string> candidates;
  for (unsigned n = 1; n <= 100; ++n) {
    std::string candidate = numbered_name(destination_name, n);
    if (!candidate.empty()) candidates.push_back(std::move(candidate));
  }
  for (const auto& candidate : candidates) {
    struct stat st {};
    if (lstat_at(folder, candidate, &st) == 0) continue;  // anything there, a dangling link too
    auto done = persist_no_clobber(folder, part_name, candidate);
    if (done) return candidate;
    if (!numbered_name_retry_allowed(done.error(), folder, candidate)) return fail(done.error());
  }
  // No candidate worked: report why the wanted name failed, not the last candidate.
  return fail(first);
}

}  // namespace pelvane::core::detail
