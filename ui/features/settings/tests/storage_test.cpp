// Storage report and cache clearing over real folders.

#include <pelvane/testing/temp_dir.hpp>
#include <pelvane/ui/settings/storage_usage.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace pelvane::ui::settings;
using pelvane::test_support::TempDir;

// Creates missing parent folders first, then writes the bytes in chunks of at most 64 KiB, so a 2
// MiB file takes 32 writes. With size 0 the loop never runs and an empty file is left.
void writeFile(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    const std::string chunk(std::min<std::size_t>(size, 65536), 'x');
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Runs `f` as an unprivileged user when the test runs as root (root reads and deletes
// whatever the modes say); the answer comes back through a pipe.
template <class F>
std::string unprivileged(const fs::path& tree, F f) {
    // Without root the modes already apply, so `f` runs directly in this process.
    if (geteuid() != 0) return f();
    // The other user must be able to pass through the parent folder to reach the tree at all.
    chmod(tree.parent_path().c_str(), 0755);
    // lchown changes a link itself and not its target, so files outside the tree that links point
    // to keep their owner. Ownership matters because modes such as 0500 are then tested against
    // the owner's bits.
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        lchown(entry.path().c_str(), 65534, 65534);
    lchown(tree.c_str(), 65534, 65534);
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // The group has to change first: after setuid the process no longer has the right to call
        // setgid.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const std::string out = f();
        const ssize_t written = write(fds[1], out.data(), out.size());
        // _exit skips exit handlers and does not flush stdio buffers copied from the parent, so
        // the test program's own output is not repeated by the child.
        _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
    }
    // The parent must drop its copy of the write end, or read would never report end of file and
    // the loop below would hang.
    close(fds[1]);
    std::string out;
    char buffer[4096];
    // Reading comes before waitpid because a child whose answer overfills the pipe blocks in write
    // until someone reads it.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Exit codes 3 and 4, or death by a signal, all become this text, which then fails the
    // caller's expectations.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

// Flattens the report into one string, since `unprivileged` can only pass text back.
std::string joined(const StorageScanResult& r) {
    std::string out;
    for (const auto& line : r.lines) out += line + "\n";
    return out;
}

// Compares the whole line, so the printed size has to match as well as the name.
bool hasLine(const StorageScanResult& r, const std::string& line) {
    return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
}

// rfind with position 0 can only match at the start of the line, which makes it a starts-with
// test.
std::size_t countPrefix(const StorageScanResult& r, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(r.lines.begin(), r.lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST(StorageNames, RelativeNamesAndMegabytes) {
    struct Case {
        const char* name;
        std::string root, path, expected;
    };
    // The accented case has two characters of two bytes each and expects "_t_", so replacement
    // goes by character and not by byte.
    const Case cases[] = {
        {"root itself", "/a/b", "/a/b", "."},
        {"root with a trailing slash", "/a/b/", "/a/b/c", "c"},
        {"levels joined by colons", "/r", "/r/Library/Caches/x/y/z.bin", "Library:Caches:x:y:z.bin"},
        {"blank made safe", "/r", "/r/My Folder/f", "My_Folder:f"},
        {"one underscore per character", "/r", "/r/\xc3\xa9t\xc3\xa9", "_t_"},
        {"cut at 100", "/r", "/r/" + std::string(150, 'a'), std::string(100, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storageRelativeName(c.root, c.path), c.expected);
    }
    // A megabyte here is 1048576 bytes: 1572864 / 1048576 = 1.5.
    EXPECT_EQ(storageMegabytes(1572864), "1.5");
    EXPECT_EQ(storageMegabytes(0), "0.0");
    EXPECT_EQ(storageMegabytes(10485760), "10.0");
}

TEST(StorageScan, CountsByTheRules) {
    TempDir t;
    const fs::path app = t / "support";
    const fs::path cache = t / "cache";
    const fs::path receive = app / "Inbox";
    constexpr std::size_t mib = 1048576;
    writeFile(app / "Library/Caches/x/y/z.bin", 2 * mib);  // counts to three levels only
    writeFile(app / "My Folder/data.bin", mib);
    writeFile(app / "top.bin", 100);
    writeFile(receive / "photo.jpg", 3 * mib);       // finished: not counted
    writeFile(receive / "photo.jpg.part", mib / 2);  // partly received: counted
    writeFile(cache / "thumbs/a.bin", mib + 1);
    fs::create_symlink(app / "top.bin", app / "link.bin");         // links: not counted
    fs::create_directory_symlink(app / "Library", app / "lib-link");  // nor followed

    const auto result = scanAppStorage(appStorageRoots(app.string(), cache.string()), receive.string());
    // 2 + 1 + 0.5 MiB plus 100 bytes is 3670116. The finished 3 MiB photo and both links add
    // nothing.
    const std::int64_t appTotal = 2 * mib + mib + 100 + mib / 2;
    EXPECT_EQ(result.total, appTotal + mib + 1);
    EXPECT_EQ(result.lines.front(), "storage_scan root=app total_mb=" + storageMegabytes(appTotal));
    EXPECT_TRUE(hasLine(result, "storage_dir app:Library mb=2.0"));
    EXPECT_TRUE(hasLine(result, "storage_dir app:Library:Caches mb=2.0"));
    EXPECT_TRUE(hasLine(result, "storage_dir app:Library:Caches:x mb=2.0"));
    // z.bin lies four folders deep; its bytes are included in the three levels above, but the
    // fourth gets no line of its own.
    EXPECT_FALSE(hasLine(result, "storage_dir app:Library:Caches:x:y mb=2.0"));
    EXPECT_TRUE(hasLine(result, "storage_dir app:My_Folder mb=1.0"));
    EXPECT_EQ(countPrefix(result, "storage_dir app:Inbox"), 0u);  // half a MiB only
    EXPECT_TRUE(hasLine(result, "storage_scan root=cache total_mb=1.0"));
    EXPECT_TRUE(hasLine(result, "storage_dir cache:thumbs mb=1.0"));
    // Largest first.
    const auto first = std::find_if(result.lines.begin(), result.lines.end(),
                                    [](const std::string& l) { return l.rfind("storage_dir app:", 0) == 0; });
    // Must stop the test on failure, because the next line dereferences the iterator.
    ASSERT_NE(first, result.lines.end());
    // Library, Library:Caches and Library:Caches:x tie at 2 MiB, so the prefix accepts whichever
    // comes first, ahead of My_Folder with 1 MiB.
    EXPECT_EQ(first->rfind("storage_dir app:Library", 0), 0u);
}

TEST(StorageScan, CapsAndUnreadableFolders) {
    TempDir t;
    const fs::path app = t / "support";
    // Each folder is one byte larger than the one before, so the ranking is definite although all
    // print as 1.0. With 20 lines kept out of 25, d0 to d4 drop out.
    for (int i = 0; i < 25; ++i) writeFile(app / ("d" + std::to_string(i)) / "f", 1048576 + static_cast<std::size_t>(i));
    for (int i = 0; i < 22; ++i) fs::create_directories(app / ("locked" + std::to_string(i)) / "inner");
    for (int i = 0; i < 22; ++i) chmod((app / ("locked" + std::to_string(i))).c_str(), 0);
    const StorageScanResult result = scanAppStorage(appStorageRoots(app.string(), (t / "no-cache").string()), "");
    // The second scan runs without root rights so that mode 0 really blocks listing; the first one
    // runs as whoever started the test.
    const std::string asUser = unprivileged(app, [&] {
        return joined(scanAppStorage(appStorageRoots(app.string(), (t / "no-cache").string()), ""));
    });
    // Gives access back so that the temporary tree can be entered and deleted.
    for (int i = 0; i < 22; ++i) chmod((app / ("locked" + std::to_string(i))).c_str(), 0700);

    EXPECT_EQ(countPrefix(result, "storage_dir app:"), 20u);
    EXPECT_TRUE(hasLine(result, "storage_dir app:d24 mb=1.0"));  // the largest are kept
    EXPECT_FALSE(hasLine(result, "storage_dir app:d0 mb=1.0"));
    // The first 20 folders that cannot be listed, in the order met.
    std::size_t unreadable = 0;
    // Stepping one past each hit keeps find from returning the same match again.
    for (std::size_t at = 0; (at = asUser.find("storage_unreadable app:locked", at)) != std::string::npos; ++at)
        ++unreadable;
    EXPECT_EQ(unreadable, 20u) << asUser;
    EXPECT_NE(asUser.find("storage_dir app:d24 mb=1.0"), std::string::npos);
    // A cache folder that does not exist yet counts 0 and is not unreadable.
    EXPECT_TRUE(hasLine(result, "storage_scan root=cache total_mb=0.0"));
    EXPECT_EQ(countPrefix(result, "storage_unreadable cache:"), 0u);
}

TEST(StorageScan, CacheInsideSupportCountsOnce) {
    // A cache below the support folder gets no root of its own, since its bytes would otherwise be
    // added to the total twice.
    const auto roots = appStorageRoots("/x/support", "/x/support/cache");
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].name, "app");
    EXPECT_EQ(appStorageRoots("/x/support/", "/x/cache").size(), 2u);
}

TEST(CacheClearing, KeepsLinksRemovesEmptiedFolders) {
    TempDir t;
    const fs::path cache = t / "cache";
    const fs::path support = t / "support";
    const fs::path outside = t / "outside";
    writeFile(outside / "keep.bin", 10);
    writeFile(cache / "a.bin", 1000);
    writeFile(cache / "sub/b.bin", 500);
    writeFile(cache / "sub/deeper/c.bin", 24);
    writeFile(cache / "locked/d.bin", 7);
    fs::create_directories(support);
    fs::create_symlink(outside / "keep.bin", cache / "file-link");
    fs::create_directory_symlink(outside, cache / "dir-link");
    fs::create_directory_symlink(outside, cache / "sub/dir-link");
    // Deleting a file needs write permission on its folder, not on the file, so 0500 lets d.bin be
    // seen but not removed.
    chmod((cache / "locked").c_str(), 0500);  // its file cannot be deleted

    const std::string answer = unprivileged(cache, [&] {
        const auto result = clearCacheDirectoryAt(cache.string(), support.string(), CacheGuards{});
        // Refusal and byte count are packed into one string to cross the process boundary.
        return std::string(cacheRefusalName(result.refusal)) + " " + std::to_string(result.freed);
    });
    chmod((cache / "locked").c_str(), 0700);
    // Expects "none 1524": the 7 bytes of the locked file stay out, and so do the links and the 10
    // bytes they lead to.
    EXPECT_EQ(answer, "none " + std::to_string(1000 + 500 + 24));
    EXPECT_TRUE(fs::exists(cache / "locked/d.bin"));
    EXPECT_TRUE(fs::exists(cache));
    EXPECT_FALSE(fs::exists(cache / "a.bin"));
    EXPECT_FALSE(fs::exists(cache / "sub/deeper"));
    EXPECT_TRUE(fs::is_symlink(cache / "file-link"));
    EXPECT_TRUE(fs::is_symlink(cache / "dir-link"));
    EXPECT_TRUE(fs::is_symlink(cache / "sub/dir-link"));  // so "sub" stays
    EXPECT_TRUE(fs::exists(outside / "keep.bin"));
}

TEST(CacheClearing, RefusesOverlappingAndSystemFolders) {
    TempDir t;
    const fs::path support = t / "home/.local/share/Pelvane";
    writeFile(support / "keep.bin", 10);
    writeFile(t / "home/.cache/other/keep.bin", 10);
    fs::create_directory_symlink(support, t / "link-to-support");
    const CacheGuards guards{(t / "home").string(), (t / "home/.cache").string()};
    struct Case {
        const char* name;
        fs::path cache;
        CacheRefusal refusal;
    };
    // The home folder also holds the support folder, and the expected answer is then `overlaps`,
    // not `systemRoot`. Its .cache folder does not hold it, so only there does `systemRoot` show.
    const Case cases[] = {
        {"the support folder", support, CacheRefusal::overlaps},
        {"inside it", support / "cache", CacheRefusal::overlaps},
        {"holding it", t / "home/.local", CacheRefusal::overlaps},
        {"through a link", t / "link-to-support", CacheRefusal::overlaps},
        {"in another letter case", t / "home/.local/share/PELVANE", CacheRefusal::overlaps},
        {"the home folder", t / "home", CacheRefusal::overlaps},
        {"XDG_CACHE_HOME itself", t / "home/.cache", CacheRefusal::systemRoot},
        {"the root", "/", CacheRefusal::overlaps},
        {"missing", t / "none", CacheRefusal::missing},
    };
    // These two folders must exist before the loop, so that their cases are tested as real folders
    // and not as missing ones.
    fs::create_directories(support / "cache");
    fs::create_directories(t / "home/.local/share/PELVANE");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = clearCacheDirectoryAt(c.cache.string(), support.string(), guards);
        EXPECT_EQ(result.freed, 0);
        EXPECT_EQ(result.refusal, c.refusal);
    }
    // The home folder is refused by its own rule too, with a support folder elsewhere.
    EXPECT_EQ(clearCacheDirectoryAt((t / "home").string(), (t / "elsewhere").string(), guards).refusal,
              CacheRefusal::systemRoot);
    EXPECT_EQ(clearCacheDirectoryAt("/", (t / "elsewhere").string(), guards).refusal, CacheRefusal::overlaps);
    EXPECT_TRUE(fs::exists(support / "keep.bin"));
    EXPECT_TRUE(fs::exists(t / "home/.cache/other/keep.bin"));
}

TEST(CacheClearing, PathsOverlap) {
    struct Case {
        const char* a;
        const char* b;
        bool overlap;
    };
    // Containment counts in both directions and by whole path parts: "/a/bc" merely shares letters
    // with "/a/b". Letter case is ignored, and an empty path overlaps "/x".
    const Case cases[] = {
        {"/a/b", "/a/b/", true}, {"/a/b", "/a/bc", false}, {"/a/B", "/a/b/c", true},
        {"/", "/x", true},       {"", "/x", true},         {"/x/y", "/x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(pathsOverlap(c.a, c.b), c.overlap);
    }
}

}  // namespace
