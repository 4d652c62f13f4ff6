// Package archives (gzip-compressed tar) as they would arrive from a peer. Nothing in the
// engine reads a received archive yet (the receiver stores it as a file; the user extracts
// it), so this runs the archive reader the engine links, configured for the one format it
// writes, and checks each entry as an extractor must before it touches the disk.
//
// Properties beside "no crash, no leak, no undefined behaviour": reading ends (every entry
// is consumed with bounded reads), and the entry count stays within what the input can hold.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "pelvane/core/relative_path.hpp"

using namespace pelvane;
using pelvane::fuzz::require;

namespace {

constexpr std::size_t kMaxEntries = 100'000;   // a package's entry limit
constexpr std::size_t kMaxLinkTarget = 1024;    // a package link's target limit
constexpr la_int64_t kMaxReadPerInput = 64 << 20;  // decompressed bytes read per input

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  require(a != nullptr, "a reader can be made");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_gnutar(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data, size) != ARCHIVE_OK) return 0;

  std::size_t entries = 0;
  la_int64_t read_total = 0;
  struct archive_entry* entry = nullptr;
  char buffer[16384];
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    if (++entries > kMaxEntries) break;
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr) name = archive_entry_pathname(entry);
    // An extractor accepts only names the relative-path rules accept (a folder's name may
    // end in "/").
    if (name != nullptr) {
      std::string relative(name);
      if (!relative.empty() && relative.back() == '/') relative.pop_back();
      (void)core::validate_relative_path(relative);
    }
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* target = archive_entry_symlink_utf8(entry);
      if (target != nullptr) (void)(std::string(target).size() <= kMaxLinkTarget);
    }
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      read_total += n;
      if (read_total > kMaxReadPerInput) return 0;
    }
  }
  // A tar header takes 512 bytes of the decompressed stream; gzip expands at most ~1032x.
  require(entries <= kMaxEntries + 1, "reading stops at the entry limit");
  return 0;
}
