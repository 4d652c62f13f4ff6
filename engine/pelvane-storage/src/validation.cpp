/*
 * Checks transfer, file and byte range values against fixed limits and SQLite's signed 64-bit
 * integer range, and merges verified ranges into a sorted list without overlaps. The functions
 * keep no state and work on their arguments alone. Checks run in a fixed order and stop at the
 * first failure, so a row with several bad values reports the earliest check's message.
 * validate_new_transfer looks at the transfer's own values first and then hands the files to
 * validate_transfer_file.
 */
#include <algorithm>

#include "pelvane/storage/repository.hpp"
#include "sqlite_util.hpp"
#include "storage_limits.hpp"

namespace pelvane::storage {

namespace {

using detail::fits_i64;

// Counts Unicode scalar values and refuses control characters; false on invalid UTF-8.
bool is_short_single_line(std::string_view text, std::size_t max_chars) {
  if (text.empty() || !is_valid_utf8(text)) return false;
  std::size_t chars = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = p[i];
    std::uint32_t cp = 0;
    // The lead byte gives the length. Reading p[i + 1] below stays in bounds because is_valid_utf8
    // has already refused cut-off sequences.
    std::size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
    if (len == 1) {
      cp = c;
    } else if (len == 2) {
      // For 0xC2 0x85 this gives (2 << 6) | 5 = 0x85, a control character in the 0x7f to 0x9f
      // range, so the text is refused.
      cp = ((c & 0x1fu) << 6) | (p[i + 1] & 0x3fu);
    } else {
      cp = 0x800;  // three- and four-byte sequences are never control characters
    }
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) return false;
    i += len;
    ++chars;
  }
  return chars <= max_chars;
}

}  // namespace

StorageResult<void> validate_new_transfer(const NewTransfer& transfer,
                                          std::span<const TransferFileRow> files, bool files_checked_later) {
  using limits::kMaxManifestFiles;
  if (transfer.is_text && !files_checked_later) {
    if (files.size() != 1 || transfer.total_bytes < 1 ||
        transfer.total_bytes > limits::kMaxTextBytes || files[0].size != transfer.total_bytes) {
      return fail(StorageError::invalid_input("text transfer must be one file of at most 1 MiB"));
    }
  }
  if (transfer.send_type && *transfer.send_type > 4) {
    return fail(StorageError::invalid_input("send_type is out of range"));
  }
  // An absent preview passes, but a present one must be non-empty, because is_short_single_line
  // refuses empty text.
  if (transfer.text_preview &&
      (!transfer.is_text || !is_short_single_line(*transfer.text_preview, 20))) {
    return fail(
        StorageError::invalid_input("text preview must be a short single-line text summary"));
  }
  if (!fits_i64(transfer.total_bytes)) {
    return fail(StorageError::invalid_input("total bytes exceed SQLite integer range"));
  }
  // size() counts bytes here, whereas the preview limit above counts characters.
  if (transfer.peer_device_name.size() > limits::kMaxDisplayName ||
      detail::has_nul(transfer.peer_device_name)) {
    return fail(StorageError::invalid_input("peer device name exceeds size limit"));
  }
  if (transfer.destination_root && transfer.destination_root->size() > limits::kMaxPathText) {
    return fail(StorageError::invalid_input("destination root exceeds size limit"));
  }
  if (files.size() > kMaxManifestFiles) {
    return fail(StorageError::invalid_input("file count exceeds manifest limit"));
  }
  for (const auto& file : files) STORAGE_TRY(validate_transfer_file(file));
  return {};
}

StorageResult<void> validate_transfer_file(const TransferFileRow& file) {
  if (file.relative_path.empty() || file.relative_path.size() > limits::kMaxRelativePath) {
    return fail(StorageError::invalid_input("relative path is empty or too long"));
  }
  if (!fits_i64(file.size)) {
    return fail(StorageError::invalid_input("file size exceeds SQLite integer range"));
  }
  if (file.source_locator && file.source_locator->size() > limits::kMaxSourceLocator) {
    return fail(StorageError::invalid_input("source locator exceeds size limit"));
  }
  if (file.temp_path && file.temp_path->size() > limits::kMaxPathText) {
    return fail(StorageError::invalid_input("temporary path exceeds size limit"));
  }
  return {};
}

StorageResult<void> validate_verified_ranges(std::span<const ByteRange> ranges,
                                             std::uint64_t file_size, std::uint64_t generation) {
  if (generation == 0 || !fits_i64(generation)) {
    return fail(StorageError::invalid_input("checkpoint generation is out of bounds"));
  }
  for (const auto& range : ranges) {
    // Ranges are half-open: with file_size 1000, {999, 1000} passes while {999, 1001} and {5, 5}
    // fail, and an empty file admits no range at all.
    if (range.start_offset >= range.end_offset || !fits_i64(range.end_offset) ||
        range.end_offset > file_size) {
      return fail(StorageError::invalid_input("verified range is outside the file"));
    }
  }
  return {};
}

std::vector<VerifiedRange> merge_verified_ranges(std::vector<VerifiedRange> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const VerifiedRange& a, const VerifiedRange& b) {
                     if (a.start_offset != b.start_offset) return a.start_offset < b.start_offset;
                     return a.end_offset < b.end_offset;
                   });
  std::vector<VerifiedRange> merged;
  merged.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    // Sorting by start means a candidate can meet only the last merged range. The <= also joins
    // adjacent ranges: {0, 10} and {10, 20} become {0, 20}.
    if (!merged.empty() && candidate.start_offset <= merged.back().end_offset) {
      auto& last = merged.back();
      // The candidate may end inside the last range, so the larger end wins. The joined range
      // takes the highest generation of its parts.
      last.end_offset = std::max(last.end_offset, candidate.end_offset);
      last.checkpoint_generation =
          std::max(last.checkpoint_generation, candidate.checkpoint_generation);
    } else {
      merged.push_back(candidate);
    }
  }
  return merged;
}

}  // namespace pelvane::storage
