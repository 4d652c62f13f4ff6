#pragma once
// How much disk space the application's own folders take, and emptying its cache folder.
// Plain functions over POSIX calls; they block, so the UI runs them on a worker thread
// (StorageService). Paths are UTF-8 byte strings as the file system holds them.

#include <cstdint>
#include <string>
#include <vector>

namespace pelvane::ui::settings {

// A named folder whose contents are counted: "app" (the application-support directory) and
// "cache" (the application's cache directory).
struct StorageRoot {
    std::string name;
    std::string directory;
};

struct StorageScanResult {
    // "storage_scan root=<name> total_mb=<mb>" per root, then up to 20 "storage_dir <name>:<dir>
    // mb=<mb>" (largest first, at least 1 MiB) and up to 20 "storage_unreadable <name>:<dir>".
    std::vector<std::string> lines;
    std::int64_t total = 0;  // bytes
};

// "app" for `support` and "cache" for `cache`; the cache root is left out when it lies inside
// the support directory (its files would count twice).
std::vector<StorageRoot> appStorageRoots(const std::string& support, const std::string& cache);

// Walks each root with an explicit stack, one directory open at a time, without following
// symbolic links. Files inside `receiveDirectory` (when not empty) count only when their
// name ends in ".part". A root that does not exist counts 0; any other folder that cannot be
// listed is reported as unreadable.
StorageScanResult scanAppStorage(const std::vector<StorageRoot>& roots, const std::string& receiveDirectory);

// An entry's name in the report: its path below `root` with "/" written ":", every byte
// sequence other than A-Z, a-z, 0-9, "_", ".", ":" and "-" made "_" (one per character), cut
// to 100 characters; the root itself is ".".
std::string storageRelativeName(const std::string& root, const std::string& path);
// Bytes as mebibytes with one digit after a full stop, whatever the locale ("1.5").
std::string storageMegabytes(std::int64_t bytes);

// Why a cache folder is not cleared.
enum class CacheRefusal {
    none,
    missing,     // the folder does not exist, or its links cannot be resolved
    overlaps,    // it is, holds or lies inside the protected (support) directory
    systemRoot,  // "/", the home folder, $XDG_CACHE_HOME itself, or a folder holding one of them
};
const char* cacheRefusalName(CacheRefusal refusal);  // "missing", "overlaps", "system_folder"

struct CacheClearResult {
    std::int64_t freed = 0;  // bytes of the files deleted
    CacheRefusal refusal = CacheRefusal::none;
};

// The folders a cache may never be nor hold (their resolved paths; empty entries are skipped).
struct CacheGuards {
    std::string home;          // default: $HOME
    std::string xdgCacheHome;  // default: $XDG_CACHE_HOME, else <home>/.cache
    static CacheGuards fromEnvironment();
};

// Deletes what `cache` holds, never the folder itself, unless it overlaps `protectedDirectory`
// or is a system folder of `guards`. Works through directory descriptors (openat with
// O_NOFOLLOW|O_DIRECTORY, unlinkat): symbolic links are neither followed nor deleted, also
// when a folder is swapped for one during the walk; folders emptied by it are removed; what
// cannot be deleted stays and is not counted. Never fails.
CacheClearResult clearCacheDirectoryAt(const std::string& cache, const std::string& protectedDirectory,
                                       const CacheGuards& guards = CacheGuards::fromEnvironment());

// Lower-cased, without trailing "/" (the root stays "/").
std::string normalizeComparablePath(std::string path);
// Either empty, equal, or one below the other ("/" overlaps everything).
bool pathsOverlap(const std::string& a, const std::string& b);

}  // namespace pelvane::ui::settings
