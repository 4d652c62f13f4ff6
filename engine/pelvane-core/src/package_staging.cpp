/*
 * Packs each entry that has a package folder into a .tar.gz archive inside a private staging
 * folder, so that its source becomes a plain file. stage_outgoing_packages picks or creates that
 * folder and rewrites the entries in place. Whole staging folders are deleted through
 * canonical_staging_folder, which accepts nothing but a direct child of the staging root with a
 * generated name. clean_package_staging uses the same check to tell folders still referenced by a
 * source from leftovers.
 */
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/core/codes.hpp"
#include "pelvane/core/package_staging.hpp"

namespace pelvane::core {
namespace {

namespace fs = std::filesystem;

// Sixteen random bytes in hex give the 32 digits expected here; uppercase digits are refused.
bool is_staging_name(const std::string& name) {
  if (name.size() != 32) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Creates `path` and its missing parents as private folders.
int create_private_folders(const fs::path& path) {
  fs::path current;
  for (const auto& piece : path) {
    current /= piece;
    // EEXIST is accepted whatever holds the name, so the stat after the loop is what proves that
    // the full path is a folder. Folders already there keep their mode.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

std::string staging_io_failure_code(int sys_errno) {
  if (sys_errno == ENOSPC) return codes::kFileDiskFull;
  if (io_error_kind(sys_errno) == IoErrorKind::PermissionDenied) return codes::kFilePermissionDenied;
  return codes::kDirectoryIo;
}

// Both paths must exist, because fs::canonical fails otherwise. Links are resolved before the
// comparison, so a link under the root that leads elsewhere is judged by its target and refused,
// as is anything nested deeper.
std::optional<fs::path> canonical_staging_folder(const fs::path& data_dir, const fs::path& candidate) {
  std::error_code ec;
  fs::path root = fs::canonical(data_dir / kStagingRootName, ec);
  if (ec) return std::nullopt;
  fs::path canonical = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  std::string name = canonical.filename().native();
  if (!is_valid_utf8(name) || !is_staging_name(name)) return std::nullopt;
  if (canonical.parent_path() != root) return std::nullopt;
  return canonical;
}

void remove_package_staging(const fs::path& data_dir, const fs::path& candidate, const LogSink& log) {
  auto folder = canonical_staging_folder(data_dir, candidate);
  if (!folder) return;
  std::error_code ec;
  fs::remove_all(*folder, ec);
  if (ec) log.log("SEND package_staging_remove_failed");
}

Result<fs::path, std::string> stage_outgoing_packages(const fs::path& data_dir, std::vector<ScanEntry>& entries,
                                                      const std::optional<fs::path>& recorded_staging,
                                                      const CancelCheck& cancelled, const LogSink& log) {
  fs::path folder;
  struct stat st {};
  if (recorded_staging && ::stat(recorded_staging->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    folder = *recorded_staging;
  } else {
    fs::path root = data_dir / kStagingRootName;
    if (int e = create_private_folders(root); e != 0) return fail(staging_io_failure_code(e));
    std::uint8_t random[16];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return fail(std::string(codes::kSessionRandomUnavailable));
    }
    folder = root / to_hex(ByteView(random, sizeof random));
    if (::mkdir(folder.c_str(), 0700) != 0) return fail(staging_io_failure_code(errno));
  }
  for (auto& entry : entries) {
    if (!entry.package_folder) continue;
    // The name depends on the relative path alone, so a later call with the same recorded folder
    // finds the archive and takes its size instead of packing again.
    std::string hex = to_hex(blake3(as_bytes(entry.relative_path)));
    fs::path archive = folder / (hex.substr(0, 32) + ".tar.gz");
    std::uint64_t size = 0;
    if (::stat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      size = static_cast<std::uint64_t>(st.st_size);
    } else {
      auto created = create_package_archive(*entry.package_folder, archive, kMaxSelectionBytes, cancelled);
      if (!created) {
        const DirectoryError& error = created.error();
        std::string code = error.kind == DirectoryError::Kind::Io ? staging_io_failure_code(error.io.sys_errno)
                                                                  : directory_error_code(error);
        // One failure gives up the whole folder, including archives that earlier entries already
        // point to, so the caller must not use the entries after an error.
        remove_package_staging(data_dir, folder, log);
        return fail(std::move(code));
      }
      size = *created;
    }
    entry.package_folder.reset();
    entry.source = ManifestSource::path(archive.native());
    entry.size = size;
  }
  return folder;
}

void clean_package_staging(const fs::path& data_dir, const SourcesInUse& sources_in_use, const LogSink& log) {
  fs::path root = data_dir / kStagingRootName;
  std::error_code ec;
  fs::directory_iterator listing(root, ec);
  if (ec) return;
  // Without the list of sources in use no folder can be judged unused, so a failed query removes
  // nothing.
  auto in_use = sources_in_use(kStagingRootName);
  if (!in_use) {
    log.log("STARTUP package_staging_query_failed");
    return;
  }
  std::set<fs::path> referenced;
  for (const auto& locator : *in_use) {
    if (!is_valid_utf8(locator)) continue;
    fs::path parent = fs::path(locator).parent_path();
    if (parent.empty()) continue;
    if (auto folder = canonical_staging_folder(data_dir, parent)) referenced.insert(*folder);
  }
  std::size_t removed = 0;
  // The paths are gathered before anything is deleted, since changing a directory while iterating
  // over it leaves the listing unspecified.
  std::vector<fs::path> entries;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    if (ec) break;
    entries.push_back(listing->path());
  }
  for (const auto& entry : entries) {
    auto folder = canonical_staging_folder(data_dir, entry);
    if (!folder) continue;
    // Both sides are canonical, so a different spelling of the data folder still matches. A
    // referenced folder keeps its archives and loses just its regular .partial files.
    if (referenced.contains(*folder)) {
      std::error_code list_ec;
      for (fs::directory_iterator it(*folder, list_ec); !list_ec && it != fs::directory_iterator();
           it.increment(list_ec)) {
        struct stat file {};
        if (::lstat(it->path().c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
        if (it->path().extension() == ".partial") ::unlink(it->path().c_str());
      }
      continue;
    }
    remove_package_staging(data_dir, *folder, log);
    ++removed;
  }
  if (removed > 0) log.log("STARTUP package_staging_removed count=" + std::to_string(removed));
}

}  // namespace pelvane::core
