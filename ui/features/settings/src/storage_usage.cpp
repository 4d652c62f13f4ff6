/*
 * Measures the space held by the app's folders, writes it up as report lines, and empties the
 * cache folder. appStorageRoots picks the folders; scanAppStorage walks each one through scanRoot
 * and turns the byte sums into text. Clearing takes its own path: clearCacheDirectoryAt resolves
 * the folder, compares it with the protected and system folders, and only then hands an open
 * descriptor to clearEntries. Both walks keep an explicit stack instead of recursing and do not
 * follow symbolic links below their starting folder. Results are returned by value; nothing is
 * kept between calls.
 */
#include <pelvane/ui/settings/storage_usage.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane::ui::settings {

namespace {

constexpr std::int64_t kMebibyte = 1048576;
constexpr std::size_t kReportCap = 20;
constexpr std::size_t kNameCap = 100;
constexpr int kSummedLevels = 3;
// Open directories held by one clearing walk; a deeper subtree is left in place.
constexpr std::size_t kMaxClearDepth = 256;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// The size check keeps a lone slash, so "///" becomes "/" and an empty path stays empty.
std::string stripTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool isDotEntry(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// The length of the UTF-8 sequence starting at `s[i]`, 1 for a byte that starts none.
std::size_t sequenceLength(const std::string& s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // Leads of F5 and above also land in the three-byte branch here; the next line puts them back
    // to 1.
    std::size_t n = lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 1;
    if (lead >= 0xF5) n = 1;
    // A sequence cut off by the end of the string counts as one byte, which also keeps s[i + k] in
    // range below.
    if (i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

// Each step writes one byte and consumes one whole character, so the cap is exact and a multi-byte
// letter gives one underscore: "für" becomes "f_r". Colons pass because storageRelativeName uses
// them as its separator.
std::string safeName(const std::string& text) {
    std::string out;
    out.reserve(std::min(text.size(), kNameCap));
    for (std::size_t i = 0; i < text.size() && out.size() < kNameCap;) {
        const char c = text[i];
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '.' || c == ':' || c == '-';
        if (keep) {
            out += c;
            ++i;
        } else {
            out += '_';
            i += sequenceLength(text, i);
        }
    }
    return out;
}

struct RootScan {
    std::int64_t total = 0;
    std::map<std::string, std::int64_t> sums;
    std::vector<std::string> unreadable;
};

// For "a:b:c:d:f.bin" there are 5 parts, so levels is min(3, 4) and the sums of "a", "a:b" and
// "a:b:c" grow. A file directly in the root has 1 part: no folder sum changes and it shows in the
// total alone.
void addToSums(RootScan& scan, const std::string& relative, std::int64_t size) {
    // The file counts towards the folders on its path, down to the third level below the root.
    std::size_t parts = 1 + static_cast<std::size_t>(std::count(relative.begin(), relative.end(), ':'));
    const std::size_t levels = std::min<std::size_t>(kSummedLevels, parts - 1);
    std::size_t colon = std::string::npos;
    for (std::size_t j = 1; j <= levels; ++j) {
        // The search resumes after the previous colon, so the key grows by one folder per round.
        // levels never exceeds the number of colons, so find succeeds.
        colon = relative.find(':', colon == std::string::npos ? 0 : colon + 1);
        scan.sums[relative.substr(0, colon)] += size;
    }
}

// The root should come without a trailing slash, as appStorageRoots delivers it, because child
// paths are joined with "/" and then compared as text.
RootScan scanRoot(const std::string& root, const std::string& receiveDirectory) {
    RootScan scan;
    const std::string receivePrefix = receiveDirectory.empty() ? std::string() : receiveDirectory + "/";
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        const std::string dir = std::move(stack.back());
        stack.pop_back();
        // The root may itself be a link the user made; nothing below it is followed.
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir == root ? 0 : O_NOFOLLOW);
        const int fd = open(dir.c_str(), flags);
        if (fd < 0) {
            // A root that does not exist counts as empty. Other failures to open are reported, and
            // the walk goes on with the next folder.
            if (!(dir == root && errno == ENOENT)) scan.unreadable.push_back(storageRelativeName(root, dir));
            continue;
        }
        // On success the handle owns fd and closes it; if fdopendir fails, fd must still be closed
        // here.
        DirHandle handle(fdopendir(fd));
        if (!handle) {
            close(fd);
            scan.unreadable.push_back(storageRelativeName(root, dir));
            continue;
        }
        while (const dirent* entry = readdir(handle.get())) {
            if (isDotEntry(entry->d_name)) continue;
            unsigned char type = entry->d_type;
            struct stat st {};
            bool have_stat = false;
            // Folders and links are recognised from the directory entry alone; other entries need
            // fstatat for their size, or for their type where the file system reports none.
            if (type == DT_UNKNOWN || (type != DT_DIR && type != DT_LNK)) {
                if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished: skip
                have_stat = true;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            }
            if (type == DT_LNK) continue;
            std::string path = dir == "/" ? "/" + std::string(entry->d_name) : dir + "/" + entry->d_name;
            if (type == DT_DIR) {
                stack.push_back(std::move(path));
                continue;
            }
            // Below the receive folder only names ending in ".part" count. The slash ending the
            // prefix keeps "/d/recv2/x" from matching "/d/recv", and the length check comes first
            // because size() - 5 would wrap around for a shorter name.
            if (!receivePrefix.empty() && path.compare(0, receivePrefix.size(), receivePrefix) == 0) {
                const std::string_view name(entry->d_name);
                if (name.size() < 5 || name.substr(name.size() - 5) != ".part") continue;
            }
            if (!have_stat && fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const std::int64_t size = st.st_size;
            scan.total += size;
            addToSums(scan, storageRelativeName(root, path), size);
        }
    }
    return scan;
}

// a == b, or b lies below a.
bool holds(const std::string& a, const std::string& b) {
    // Unlike in pathsOverlap, an empty path matches nothing here.
    if (a.empty() || b.empty()) return false;
    const std::string na = normalizeComparablePath(a);
    const std::string nb = normalizeComparablePath(b);
    if (na == nb) return true;
    const std::string prefix = na.back() == '/' ? na : na + "/";
    return nb.compare(0, prefix.size(), prefix) == 0;
}

std::string resolved(const std::string& path) {
    // With a null buffer realpath allocates the result, hence the free below. A path that cannot
    // be resolved gives an empty string.
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return {};
    std::string out(real);
    free(real);
    return out;
}

// Joins text only, without resolving links or "..", so it also works for a folder that does not
// exist.
std::string absolute(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    char buffer[4096];
    if (!getcwd(buffer, sizeof buffer)) return path;
    return std::string(buffer) + "/" + path;
}

// One open folder on the way down. The frame below it on the stack is its parent, whose descriptor
// is needed to remove it by name.
struct ClearFrame {
    DirHandle dir;
    std::string name;  // in the parent; empty for the cache folder itself
};

// Takes over rootFd, closing it on failure too. The walk goes depth first, so a folder's contents
// are handled before the folder itself. The result sums st_size over the files removed; folders
// add nothing.
std::int64_t clearEntries(int rootFd) {
    std::int64_t freed = 0;
    std::vector<ClearFrame> frames;
    DIR* root = fdopendir(rootFd);
    if (!root) {
        close(rootFd);
        return 0;
    }
    frames.push_back({DirHandle(root), {}});
    while (!frames.empty()) {
        DIR* dir = frames.back().dir.get();
        const int fd = dirfd(dir);
        const dirent* entry = readdir(dir);
        if (!entry) {
            // The name is saved first because pop_back destroys the frame and closes its folder.
            // Afterwards the back frame is the parent; when none is left, this was the cache
            // folder itself, which stays.
            std::string name = std::move(frames.back().name);
            frames.pop_back();
            // Emptied folders go; one that still holds something stays (ENOTEMPTY).
            if (!frames.empty()) unlinkat(dirfd(frames.back().dir.get()), name.c_str(), AT_REMOVEDIR);
            continue;
        }
        if (isDotEntry(entry->d_name)) continue;
        struct stat st {};
        if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A link stays in place, and so do the folders that contain it.
        if (S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            // The cache folder is the first frame, so folders are entered down to 255 levels below
            // it.
            if (frames.size() >= kMaxClearDepth) continue;
            // O_NOFOLLOW: a folder swapped for a link since fstatat is not entered.
            const int child = openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) continue;
            DIR* childDir = fdopendir(child);
            if (!childDir) {
                close(child);
                continue;
            }
            frames.push_back({DirHandle(childDir), entry->d_name});
            continue;
        }
        // unlinkat never follows a link: a file swapped for one removes only the link.
        if (unlinkat(fd, entry->d_name, 0) == 0) freed += st.st_size;
    }
    return freed;
}

}  // namespace

// A cache inside support gets no root of its own, or its files would be counted twice: "/d/app"
// with "/d/app/cache" gives just the "app" root.
std::vector<StorageRoot> appStorageRoots(const std::string& support, const std::string& cache) {
    std::vector<StorageRoot> roots{{"app", stripTrailingSlashes(support)}};
    if (!cache.empty() && !holds(support, cache)) roots.push_back({"cache", stripTrailingSlashes(cache)});
    return roots;
}

// With root "/data", "/data/a/b.txt" becomes "a:b.txt". A path outside the root is kept whole, so
// "/x/y" reads ":x:y".
std::string storageRelativeName(const std::string& root, const std::string& path) {
    const std::string base = stripTrailingSlashes(root);
    if (path == base) return ".";
    std::string rest;
    if (base == "/" && path.size() > 1 && path.front() == '/')
        rest = path.substr(1);
    else if (path.size() > base.size() + 1 && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/')
        rest = path.substr(base.size() + 1);
    else
        rest = path;
    // Must come before safeName, which would turn the slashes into underscores and lose the levels
    // addToSums counts.
    std::replace(rest.begin(), rest.end(), '/', ':');
    return safeName(rest);
}

// Rounds to one decimal: 1572864 gives "1.5", and 10485759 already reads "10.0".
std::string storageMegabytes(std::int64_t bytes) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(bytes) / static_cast<double>(kMebibyte));
    return buffer;
}

StorageScanResult scanAppStorage(const std::vector<StorageRoot>& roots, const std::string& receiveDirectory) {
    StorageScanResult result;
    const std::string receive = receiveDirectory.empty() ? std::string() : stripTrailingSlashes(receiveDirectory);
    for (const StorageRoot& root : roots) {
        RootScan scan = scanRoot(root.directory, receive);
        result.lines.push_back("storage_scan root=" + root.name + " total_mb=" + storageMegabytes(scan.total));
        // Folder sums overlap: one 2 MiB file in a/b enters both "a" and "a:b", so these lines
        // need not add up to the total.
        std::vector<std::pair<std::string, std::int64_t>> large;
        for (const auto& [name, sum] : scan.sums)
            if (sum >= kMebibyte) large.emplace_back(name, sum);
        // Largest first; equal sums in name order, so the report reads the same every time.
        std::stable_sort(large.begin(), large.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (std::size_t i = 0; i < large.size() && i < kReportCap; ++i)
            result.lines.push_back("storage_dir " + root.name + ":" + large[i].first +
                                   " mb=" + storageMegabytes(large[i].second));
        for (std::size_t i = 0; i < scan.unreadable.size() && i < kReportCap; ++i)
            result.lines.push_back("storage_unreadable " + root.name + ":" + scan.unreadable[i]);
        result.total += scan.total;
    }
    return result;
}

const char* cacheRefusalName(CacheRefusal refusal) {
    switch (refusal) {
    case CacheRefusal::none: return "none";
    case CacheRefusal::missing: return "missing";
    case CacheRefusal::overlaps: return "overlaps";
    case CacheRefusal::systemRoot: return "system_folder";
    }
    return "none";
}

// Only absolute values count. An unset or relative XDG_CACHE_HOME falls back to ".cache" under
// HOME, and a guard left empty is skipped by clearCacheDirectoryAt.
CacheGuards CacheGuards::fromEnvironment() {
    CacheGuards guards;
    if (const char* home = std::getenv("HOME"); home && *home == '/') guards.home = home;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
        guards.xdgCacheHome = xdg;
    else if (!guards.home.empty())
        guards.xdgCacheHome = guards.home + "/.cache";
    return guards;
}

// For comparing, not for opening files. Only ASCII letters are folded, so UTF-8 bytes pass
// unchanged. For clearing, the folding can only lead to more refusals, not fewer.
std::string normalizeComparablePath(std::string path) {
    path = stripTrailingSlashes(std::move(path));
    std::transform(path.begin(), path.end(), path.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return path;
}

bool pathsOverlap(const std::string& a, const std::string& b) {
    const std::string na = normalizeComparablePath(a);
    const std::string nb = normalizeComparablePath(b);
    // An empty path counts as an overlap, so a folder that cannot be named leads to a refusal.
    if (na.empty() || nb.empty() || na == nb) return true;
    const std::string pa = na.back() == '/' ? na : na + "/";
    const std::string pb = nb.back() == '/' ? nb : nb + "/";
    return nb.compare(0, pa.size(), pa) == 0 || na.compare(0, pb.size(), pb) == 0;
}

CacheClearResult clearCacheDirectoryAt(const std::string& cache, const std::string& protectedDirectory,
                                       const CacheGuards& guards) {
    struct stat st {};
    // lstat also finds a dangling link, which then fails to resolve below; both cases answer
    // missing.
    if (cache.empty() || lstat(cache.c_str(), &st) != 0) return {0, CacheRefusal::missing};
    const std::string real = resolved(cache);
    if (real.empty()) return {0, CacheRefusal::missing};
    std::string guarded = resolved(protectedDirectory);
    // The protected folder may not exist; its absolute path as text still takes part in the
    // comparison.
    if (guarded.empty()) guarded = absolute(protectedDirectory);
    if (pathsOverlap(real, guarded)) return {0, CacheRefusal::overlaps};
    for (const std::string& system : {guards.home, guards.xdgCacheHome}) {
        if (system.empty()) continue;
        const std::string systemReal = resolved(system);
        // Refuses a cache that is the system folder or contains it. With "/home/u/.cache" as the
        // guard, that folder and "/home/u" are refused while "/home/u/.cache/app" passes. The
        // guard is tried as given and resolved, since real has its links resolved.
        if (holds(real, system) || (!systemReal.empty() && holds(real, systemReal))) return {0, CacheRefusal::systemRoot};
    }
    if (real == "/") return {0, CacheRefusal::systemRoot};
    // O_NOFOLLOW stops a folder replaced by a link after it was resolved, and O_DIRECTORY stops a
    // plain file; both answer missing.
    const int fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {0, CacheRefusal::missing};
    return {clearEntries(fd), CacheRefusal::none};
}

}  // namespace pelvane::ui::settings
