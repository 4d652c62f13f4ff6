#pragma once
// Selection scan and manifest: the send selection becomes the ordered list of manifest
// items (folders walked depth first, limits, case collisions, link policy, packages),
// every file hashed, and the list condensed into the manifest digest.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/result.hpp"
#include "pelvane/core/file_error.hpp"
#include "pelvane/core/manifest_item.hpp"

namespace pelvane::core {

inline constexpr std::size_t kMaxManifestEntries = 100'000;
inline constexpr std::size_t kMaxDirectoryChildren = 10'000;
inline constexpr std::size_t kMaxManifestDepth = 64;
inline constexpr std::size_t kMaxSummarySamples = 10;

enum class LinkPolicy : std::uint8_t { Ask = 0, Skip = 1, Package = 2 };

// One entry of the send request.
struct SelectedEntry {
  std::string locator;  // SourceLocator text
  std::string display_name;
  std::uint64_t size = 0;
  bool is_directory = false;
};

struct ScanEntry {
  std::optional<ManifestSource> source;
  std::string relative_path;
  std::optional<std::filesystem::path> package_folder;
  std::uint64_t size = 0;
  bool is_directory = false;
};

struct SymlinkSummary {
  std::vector<std::string> packages;
  std::vector<std::string> loose_links;
  std::uint32_t omitted = 0;
  bool operator==(const SymlinkSummary&) const = default;
};

struct DirectoryError {
  enum class Kind : std::uint8_t {
    Io = 0, File = 1, RootNotDirectory = 2, SelectedSourceNotRegular = 3, SymlinkSource = 4,
    SpecialSource = 5, NonUtf8Path = 6, DirectoryTooWide = 7, TooManyEntries = 8, TooDeep = 9,
    TotalBytesOverflow = 10, CaseCollision = 11, ExistingCaseCollision = 12, DestinationSymlink = 13,
    DestinationOutsideRoot = 14, ConflictRequiresDecision = 15, ConflictTypeMismatch = 16,
    NoAvailableRename = 17, InvalidOrder = 18, InvalidConcurrency = 19, WorkerStopped = 20,
    Cancelled = 21, LinkTargetInvalid = 22, SelectionTotalTooLarge = 23,
  };
  Kind kind = Kind::Io;
  std::string operation;  // Io
  IoError io;             // Io
  FileError file;         // File
  std::uint64_t limit = 0;  // 7 to 9

  static DirectoryError from_io(std::string_view operation, int sys_errno);
  static DirectoryError of(Kind kind, std::uint64_t limit = 0);
  static DirectoryError from_file(FileError error);
};
std::string directory_error_code(const DirectoryError& error);

// Cancellation check of a scan: true when the transfer was cancelled.
using CancelCheck = std::function<bool()>;

struct DirectoryChild {
  std::string name;
  std::filesystem::path path;
};
// Children sorted by the bytes of their names; at most 10,000, UTF-8 names only.
Result<std::vector<DirectoryChild>, DirectoryError> read_manifest_directory(const std::filesystem::path& folder);

// One folder walk.
class ManifestWalk {
 public:
  struct Entry {
    enum class Kind : std::uint8_t { Folder, File, Package };
    Kind kind = Kind::File;
    std::filesystem::path full_path;
    std::string relative_path;  // inside the walked root
    std::uint64_t size = 0;
  };
  ManifestWalk(ManifestWalk&&) noexcept;
  ManifestWalk& operator=(ManifestWalk&&) noexcept;
  ~ManifestWalk();

  // Next entry, nullopt at the end (and after a failure), or the failure.
  Result<std::optional<Entry>, DirectoryError> next();
  const std::vector<std::string>& package_samples() const;
  std::uint32_t package_count() const;
  const std::vector<std::string>& loose_samples() const;
  std::uint32_t loose_count() const;

  struct State;

 private:
  explicit ManifestWalk(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
  friend Result<ManifestWalk, DirectoryError> open_manifest_walk(const std::filesystem::path&, LinkPolicy);
};
Result<ManifestWalk, DirectoryError> open_manifest_walk(const std::filesystem::path& folder, LinkPolicy policy);

// Case-collision set: BLAKE3 digests of fully lower-cased paths.
using CaseCollisionSet = std::set<Digest>;
Result<void, std::string> add_manifest_entry(std::vector<ScanEntry>& entries, CaseCollisionSet& taken,
                                             std::optional<ManifestSource> source, std::string relative_path,
                                             std::uint64_t size, bool is_directory,
                                             std::optional<std::filesystem::path> package_folder = std::nullopt);

struct ScanResult {
  std::vector<ScanEntry> entries;
  std::optional<SymlinkSummary> summary;
};
Result<ScanResult, std::string> scan_selection_manifest(const std::vector<SelectedEntry>& selection,
                                                        LinkPolicy policy, const CancelCheck& cancelled);

// Appends the next manifest item for `entry`, hashing its file.
Result<void, std::string> build_manifest_item(std::vector<ManifestItem>& items, const ScanEntry& entry);

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b);

// Full Unicode lower-casing of UTF-8 text (root locale).
std::string lower_case_full(std::string_view text);

Digest compute_manifest_digest(const std::vector<ManifestItem>& items);
// The digest's start ("pelvane-manifest-v1" and a zero byte) and one entry's share of it, for a
// receiver that hashes entries as they arrive.
void start_manifest_digest(Blake3Hasher& hasher);
void hash_manifest_fields(Blake3Hasher& hasher, ByteView file_id, std::string_view relative_path, std::uint64_t size,
                          const std::optional<ByteView>& content_hash);

// The scan of one send (without the engine): scan, link policy, package staging under
// `data_dir`, hashing. The staging folder, when one was used, is handed back for the
// caller to record with the transfer.
struct ManifestScan {
  std::vector<ManifestItem> items;
  std::optional<std::filesystem::path> staging_folder;
};
struct ScanFailure {
  std::string code;
  std::optional<SymlinkSummary> summary;  // only with "manifest.symlink_source" and "manifest.nothing_to_send"
  std::optional<std::filesystem::path> staging_folder;
};
Result<ManifestScan, ScanFailure> scan_manifest(const std::vector<SelectedEntry>& selection, LinkPolicy policy,
                                                const std::filesystem::path& data_dir,
                                                const std::optional<std::filesystem::path>& recorded_staging,
                                                const CancelCheck& cancelled, const LogSink& log = {});

}  // namespace pelvane::core
