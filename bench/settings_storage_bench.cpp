// The storage report and cache clearing against the plain tools on the same trees:
//   scan of 100,000 files in 10,000 folders   against `du -s` of the tree
//   clearing of 10,000 files in 1,000 folders against `rm -rf` of a copy
// Each figure is the median of five warm runs; the ratios are what to read.
// Usage: pelvane-bench-settings-storage [WORK_DIR]   (default: a folder under $TMPDIR)

#include <pelvane/ui/settings/storage_usage.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using pelvane::ui::settings::StorageRoot;

namespace {

double seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `folders` folders in groups of 100, `perFolder` files of 512 bytes each.
void buildTree(const fs::path& root, int folders, int perFolder) {
    const std::string data(512, 'x');
    for (int d = 0; d < folders; ++d) {
        const fs::path dir = root / ("g" + std::to_string(d / 100)) / ("d" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < perFolder; ++f) std::ofstream(dir / ("f" + std::to_string(f) + ".bin")) << data;
    }
}

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path work = argc > 1 ? fs::path(argv[1])
                                   : fs::path(tmp ? tmp : "/tmp") / ("pelvane-settings-bench-" + std::to_string(::getpid()));
    fs::remove_all(work);
    const fs::path big = work / "support";
    std::printf("building 100,000 files in 10,000 folders under %s\n", work.c_str());
    buildTree(big, 10'000, 10);

    const std::vector<StorageRoot> roots{{"app", big.string()}};
    std::int64_t total = 0;
    std::vector<double> scan, du;
    for (int i = 0; i < 5; ++i) {
        scan.push_back(seconds([&] { total = pelvane::ui::settings::scanAppStorage(roots, {}).total; }));
        du.push_back(seconds([&] { shell("du -s " + quoted(big) + " >/dev/null"); }));
    }
    std::printf("scan: %.3f s (total %lld bytes), du -s: %.3f s, ratio %.2f\n", median(scan),
                static_cast<long long>(total), median(du), median(scan) / median(du));

    std::vector<double> clear, rm;
    for (int i = 0; i < 5; ++i) {
        const fs::path a = work / "cache-a", b = work / "cache-b";
        buildTree(a, 1'000, 10);
        shell("cp -a " + quoted(a) + " " + quoted(b));
        shell("sync");
        pelvane::ui::settings::CacheGuards guards{"/nonexistent-home", "/nonexistent-cache"};
        clear.push_back(seconds([&] { pelvane::ui::settings::clearCacheDirectoryAt(a.string(), big.string(), guards); }));
        rm.push_back(seconds([&] { shell("rm -rf " + quoted(b)); }));
        fs::remove_all(a);
    }
    std::printf("clear: %.3f s, rm -rf: %.3f s, ratio %.2f\n", median(clear), median(rm), median(clear) / median(rm));
    fs::remove_all(work);
    return 0;
}
