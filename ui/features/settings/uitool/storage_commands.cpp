// pelvane-uitool storage-scan | clear-cache: the Settings tab's storage report and cache clearing.

#include "command.hpp"

#include <pelvane/ui/settings/storage_usage.hpp>

#include <iostream>

namespace {

using namespace pelvane::ui::settings;
using pelvane::devtool::Args;

// Builds the scan roots from SUPPORT and CACHE, hands RECEIVE to the scan separately, and prints
// the report lines before the total. Only SUPPORT must be non-empty; an empty CACHE or RECEIVE
// still reaches the scan.
int run_scan(const Args& args) {
    constexpr std::string_view usage = "storage-scan SUPPORT CACHE RECEIVE";
    if (args.size() != 3 || args[0].empty()) return pelvane::devtool::usage_error(usage);
    const StorageScanResult result = scanAppStorage(appStorageRoots(args[0], args[1]), args[2]);
    for (const std::string& line : result.lines) std::cout << line << "\n";
    std::cout << "total=" << result.total << "\n";
    return 0;
}

int run_clear(const Args& args) {
    constexpr std::string_view usage = "clear-cache CACHE PROTECTED";
    if (args.size() != 2 || args[0].empty() || args[1].empty()) return pelvane::devtool::usage_error(usage);
    const CacheClearResult result = clearCacheDirectoryAt(args[0], args[1]);
    // Printed before the refusal is looked at, so a refused run also has its freed line.
    std::cout << "freed=" << result.freed << "\n";
    // Only these two refusals give exit status 1; any other value of the field ends with 0 and
    // just the freed line.
    if (result.refusal == CacheRefusal::overlaps || result.refusal == CacheRefusal::systemRoot) {
        std::cout << "refused " << cacheRefusalName(result.refusal) << "\n";
        return 1;
    }
    return 0;
}

// Initialising this constant is what registers both commands, with no call from elsewhere. The &&
// stops at a false result, so clear-cache is registered only after storage-scan succeeded.
const bool registered =
    pelvane::devtool::register_command({"storage-scan", "storage-scan SUPPORT CACHE RECEIVE",
                                        "the storage report of the support and cache folders, then total=<bytes>",
                                        run_scan}) &&
    pelvane::devtool::register_command({"clear-cache", "clear-cache CACHE PROTECTED",
                                        "empties CACHE unless it overlaps PROTECTED or a system folder; freed=<bytes>",
                                        run_clear});

}  // namespace
