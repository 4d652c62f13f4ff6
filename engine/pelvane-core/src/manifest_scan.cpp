/*
 * Turns a user's selection into manifest items with sizes, times and content hashes, and computes
 * a digest over such items. scan_manifest drives the work: it first collects entries from the
 * selection and its folders, then stages packages if there are some, then opens and hashes the
 * sources one by one. The entry list and the set of taken paths are shared across the whole
 * selection, so limits and name collisions apply to it as a whole. Sizes recorded while collecting
 * are compared again when the content is read, and a difference ends the scan.
 */
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "pelvane/base/blake3.hpp"
#include "pelvane/core/codes.hpp"
#include "pelvane/core/manifest.hpp"
#include "pelvane/core/native_registry.hpp"
#include "pelvane/core/package_staging.hpp"
#include "pelvane/core/source_reader.hpp"
#include "pelvane/core/detail/unique_fd.hpp"

namespace pelvane::core {

// Uses the root locale so the result does not depend on the machine's language: "I" becomes "i"
// even where Turkish rules would give a dotless letter. The text length must fit in 32 bits.
std::string lower_case_full(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Entries from folders and single picks pass through here, which keeps the count limit, path check
// and collision check the same for both. The checks run before the push, so a refused entry leaves
// the list unchanged.
Result<void, std::string> add_manifest_entry(std::vector<ScanEntry>& entries, CaseCollisionSet& taken,
                                             std::optional<ManifestSource> source, std::string relative_path,
                                             std::uint64_t size, bool is_directory,
                                             std::optional<std::filesystem::path> package_folder) {
  if (entries.size() >= kMaxManifestEntries) return fail(std::string(codes::kManifestTooManyEntries));
  if (!validate_relative_path(relative_path)) return fail(std::string(codes::kFileUnsafePath));
  // Hashing the lower-cased path gives a key that ignores case: after "Docs/A.txt", both
  // "docs/a.txt" and an exact repeat are refused.
  if (!taken.insert(blake3(as_bytes(lower_case_full(relative_path)))).second) {
    return fail(std::string(codes::kManifestCaseCollision));
  }
  entries.push_back({std::move(source), std::move(relative_path), std::move(package_folder), size, is_directory});
  return {};
}

namespace {

// Adds samples until the list is full and counts the rest in omitted, including those the walk
// counted without keeping a sample. With room for 2, 3 samples and counted 10, two are listed and
// omitted grows by 1 + 7 = 8.
void merge_samples(std::vector<std::string>& list, std::uint32_t& omitted, const std::string& display,
                   const std::vector<std::string>& samples, std::uint32_t counted) {
  for (const auto& sample : samples) {
    if (list.size() < kMaxSummarySamples) list.push_back(display + "/" + sample);
    else omitted = saturating_add(omitted, 1);
  }
  if (counted > samples.size()) omitted = saturating_add(omitted, counted - samples.size());
}

Result<void, std::string> walk_selected_folder(const SelectedEntry& selected, LinkPolicy policy,
                                               const CancelCheck& cancelled, ScanResult& result,
                                               CaseCollisionSet& taken) {
  auto walk = open_manifest_walk(selected.locator, policy);
  if (!walk) return fail(directory_error_code(walk.error()));
  while (true) {
    auto next = walk->next();
    if (!next) return fail(directory_error_code(next.error()));
    // An empty value marks the end of the walk, as distinct from the error handled above.
    if (!next->has_value()) break;
    if (cancelled && cancelled()) return fail(std::string(codes::kTransferCancelled));
    const ManifestWalk::Entry& entry = **next;
    // Prefixing the display name places the contents under the picked folder and separates equal
    // names from different folders.
    std::string path = selected.display_name + "/" + entry.relative_path;
    Result<void, std::string> added;
    switch (entry.kind) {
      case ManifestWalk::Entry::Kind::Folder:
        added = add_manifest_entry(result.entries, taken, std::nullopt, path, 0, true);
        break;
      case ManifestWalk::Entry::Kind::File:
        added = add_manifest_entry(result.entries, taken, ManifestSource::path(entry.full_path.native()), path,
                                   entry.size, false);
        break;
      case ManifestWalk::Entry::Kind::Package:
        // Recorded without a source and with size 0; package_folder is what later makes
        // scan_manifest run staging. The collision check sees the archive name, so package "App"
        // clashes with a sibling file "App.tar.gz".
        added = add_manifest_entry(result.entries, taken, std::nullopt, path + ".tar.gz", 0, false,
                                   entry.full_path);
        break;
    }
    if (!added) return added;
  }
  if (walk->package_count() != 0 || walk->loose_count() != 0) {
    // The summary is created only when the walk counted packages or loose links, because its mere
    // presence makes scan_manifest refuse under LinkPolicy::Ask.
    if (!result.summary) result.summary.emplace();
    merge_samples(result.summary->packages, result.summary->omitted, selected.display_name, walk->package_samples(),
                  walk->package_count());
    merge_samples(result.summary->loose_links, result.summary->omitted, selected.display_name,
                  walk->loose_samples(), walk->loose_count());
  }
  return {};
}

}  // namespace

Result<ScanResult, std::string> scan_selection_manifest(const std::vector<SelectedEntry>& selection,
                                                        LinkPolicy policy, const CancelCheck& cancelled) {
  ScanResult result;
  CaseCollisionSet taken;
  for (const auto& selected : selection) {
    // Checked before the locator is used, since for a folder this name becomes the prefix of the
    // paths inside it.
    if (!validate_relative_path(selected.display_name)) return fail(std::string(codes::kFileUnsafePath));
    const std::string& locator = selected.locator;
    Result<void, std::string> added;
    if (locator.starts_with(kNativeDirPrefix)) {
      // Only the folder's own entry is added here; this branch does not walk its contents.
      if (!selected.is_directory || selected.size != 0) return fail(std::string(codes::kFileSourceChanged));
      added = add_manifest_entry(result.entries, taken, std::nullopt, selected.display_name, 0, true);
    } else if (locator.starts_with(kNativeFdPrefix)) {
      if (selected.is_directory) return fail(std::string(codes::kFileSourceChanged));
      ManifestSource source{ManifestSource::Kind::NativeFile, locator};
      auto metadata = read_source_metadata(source);
      if (!metadata) return fail(metadata.error());
      auto size = current_source_size(source);
      if (!size) return fail(size.error());
      if (!metadata->is_regular || *size != selected.size) return fail(std::string(codes::kFileSourceChanged));
      added = add_manifest_entry(result.entries, taken, source, selected.display_name, selected.size, false);
    } else if (locator.starts_with(kNativeDirFilePrefix)) {
      if (selected.is_directory) return fail(std::string(codes::kFileSourceChanged));
      // The selected size is taken over unchecked at this point; build_manifest_item compares it
      // with fstat once the file is open.
      added = add_manifest_entry(result.entries, taken, ManifestSource{ManifestSource::Kind::NativeDirFile, locator},
                                 selected.display_name, selected.size, false);
    } else {
      struct stat st {};
      // lstat describes a link itself rather than its target, so a directly picked link is refused
      // whatever the policy says.
      if (::lstat(locator.c_str(), &st) != 0) return fail(std::string(codes::kFileSourceMetadata));
      if (S_ISLNK(st.st_mode)) return fail(std::string(codes::kFileSourceChanged));
      if (selected.is_directory) {
        if (!S_ISDIR(st.st_mode)) return fail(std::string(codes::kFileSourceChanged));
        // The folder goes in before its contents, so it precedes them in the manifest, and the
        // walk starts only if its name was accepted.
        added = add_manifest_entry(result.entries, taken, std::nullopt, selected.display_name, 0, true);
        if (added) added = walk_selected_folder(selected, policy, cancelled, result, taken);
      } else {
        if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != selected.size) {
          return fail(std::string(codes::kFileSourceChanged));
        }
        added = add_manifest_entry(result.entries, taken, ManifestSource::path(locator), selected.display_name,
                                   selected.size, false);
      }
    }
    if (!added) return fail(added.error());
  }
  return result;
}

// Opens and hashes one entry's source. The item is appended only after each step has succeeded, so
// a failure leaves items as it was.
Result<void, std::string> build_manifest_item(std::vector<ManifestItem>& items, const ScanEntry& entry) {
  ManifestItem item;
  // Ids follow the position in the list, starting from 1, so entries must be built in order into
  // the same list.
  item.file_id = manifest_file_id(items.size() + 1);
  item.relative_path = entry.relative_path;
  item.size = entry.size;
  item.is_directory = entry.is_directory;
  item.source = entry.source;
  // Folders, and other entries without a source, keep the default time and hash.
  if (!entry.source) {
    items.push_back(std::move(item));
    return {};
  }
  struct timespec modified {};
  std::optional<SourceReader> reader;
  if (entry.source->kind == ManifestSource::Kind::NativeDirFile) {
    auto fd = open_native_directory_file(entry.source->text);
    if (!fd) return fail(fd.error());
    // Owns the descriptor so that the early returns below close it.
    detail::UniqueFd owned(*fd);
    struct stat st {};
    if (::fstat(owned.get(), &st) != 0) return fail(std::string(codes::kFileSourceMetadata));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.size) {
      return fail(std::string(codes::kFileSourceChanged));
    }
    // Size, type and time come from the same descriptor that is read afterwards, so a swap of the
    // path in between cannot mix two files.
    modified = st.st_mtim;
    // release() ends this scope's ownership; otherwise the descriptor would be closed while the
    // reader still needs it.
    auto opened = open_descriptor_reader(owned.release());
    if (!opened) return fail(file_error_code(opened.error()));
    reader.emplace(std::move(opened).value());
  } else {
    auto metadata = read_source_metadata(*entry.source);
    if (!metadata) return fail(metadata.error());
    modified = metadata->modified;
    auto opened = open_source_reader(*entry.source);
    if (!opened) return fail(opened.error());
    reader.emplace(std::move(opened).value());
  }
  auto modified_ms = modified_ms_of(modified);
  if (!modified_ms) return fail(std::string(codes::kFileSourceMetadata));
  // The hash must describe the size the scan recorded; a file that changed since is refused.
  if (reader->size() != entry.size) return fail(std::string(codes::kFileSourceChanged));
  // The content must be read to the end before finishing, as the digest has to cover the whole
  // file. Finishing takes the reader by move, so it must not be used afterwards.
  if (auto read = read_source_to_end(*reader); !read) return fail(file_error_code(read.error()));
  auto digest = finish_source_reader(std::move(*reader));
  if (!digest) return fail(file_error_code(digest.error()));
  item.modified_ms = *modified_ms;
  item.content_hash = *digest;
  items.push_back(std::move(item));
  return {};
}

// Must run before the first item's fields; changing the prefix changes the resulting digests.
void start_manifest_digest(Blake3Hasher& hasher) {
  static constexpr std::uint8_t kPrefix[] = {'p', 'e', 'l', 'v', 'a', 'n', 'e', '-', 'm', 'a',
                                             'n', 'i', 'f', 'e', 's', 't', '-', 'v', '1', 0};
  hasher.update(ByteView(kPrefix, sizeof kPrefix));
}

// Field order and widths are part of the digest. The zero byte ends the variable-length path, so
// its last bytes cannot be confused with the size that follows.
void hash_manifest_fields(Blake3Hasher& hasher, ByteView file_id, std::string_view relative_path, std::uint64_t size,
                          const std::optional<ByteView>& content_hash) {
  static constexpr std::uint8_t kZero[1] = {0};
  hasher.update(file_id);
  hasher.update(as_bytes(relative_path));
  hasher.update(ByteView(kZero, 1));
  std::uint8_t size_bytes[8];
  // Writes the size with the highest byte first on any machine: 258 becomes six zero bytes, then 1
  // and 2.
  for (int i = 0; i < 8; ++i) size_bytes[i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
  hasher.update(ByteView(size_bytes, 8));
  if (content_hash) hasher.update(*content_hash);
}

// The order of items counts, so the same items in another order give a different digest.
// modified_ms is not fed in.
Digest compute_manifest_digest(const std::vector<ManifestItem>& items) {
  Blake3Hasher hasher;
  start_manifest_digest(hasher);
  for (const auto& item : items) {
    std::optional<ByteView> hash;
    if (item.content_hash) hash = ByteView(*item.content_hash);
    hash_manifest_fields(hasher, item.file_id, item.relative_path, item.size, hash);
  }
  return hasher.finalize();
}

Result<ManifestScan, ScanFailure> scan_manifest(const std::vector<SelectedEntry>& selection, LinkPolicy policy,
                                                const std::filesystem::path& data_dir,
                                                const std::optional<std::filesystem::path>& recorded_staging,
                                                const CancelCheck& cancelled, const LogSink& log) {
  auto scanned = scan_selection_manifest(selection, policy, cancelled);
  if (!scanned) return fail(ScanFailure{scanned.error(), std::nullopt, std::nullopt});
  ScanResult& scan = *scanned;
  if (scan.summary) {
    // The summary travels with the failure so the caller can show what was found.
    if (policy == LinkPolicy::Ask) return fail(ScanFailure{codes::kManifestSymlinkSource, scan.summary, std::nullopt});
    // Runs only when a summary exists, so a selection of plain folders without packages or loose
    // links still gives a manifest. An empty entry list also counts as only folders.
    bool only_folders = std::all_of(scan.entries.begin(), scan.entries.end(),
                                    [](const ScanEntry& e) { return e.is_directory; });
    if (only_folders) return fail(ScanFailure{codes::kManifestNothingToSend, scan.summary, std::nullopt});
  }
  ManifestScan out;
  bool has_package = std::any_of(scan.entries.begin(), scan.entries.end(),
                                 [](const ScanEntry& e) { return e.package_folder.has_value(); });
  if (has_package) {
    auto staged = stage_outgoing_packages(data_dir, scan.entries, recorded_staging, cancelled, log);
    if (!staged) return fail(ScanFailure{staged.error(), std::nullopt, std::nullopt});
    out.staging_folder = *staged;
  }
  out.items.reserve(scan.entries.size());  // one item per entry: no growth copies of a large list
  for (const auto& entry : scan.entries) {
    if (cancelled && cancelled()) {
      // From here on failures carry the staging folder, so the caller still learns of it.
      // Cancellation is checked between entries; a file already being read is finished first.
      return fail(ScanFailure{codes::kTransferCancelled, std::nullopt, out.staging_folder});
    }
    auto built = build_manifest_item(out.items, entry);
    if (!built) return fail(ScanFailure{built.error(), std::nullopt, out.staging_folder});
  }
  return out;
}

}  // namespace pelvane::core
