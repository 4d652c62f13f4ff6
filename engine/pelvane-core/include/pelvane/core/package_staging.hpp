#pragma once
// Package folders sent as one gzip tar archive, written into a per-transfer staging folder
// below the engine's data directory ("outgoing-packages/<32 hex digits>/"). Staging folders
// are private (0700) and archives owner-only (0600).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pelvane/base/result.hpp"
#include "pelvane/core/manifest.hpp"

namespace pelvane::core {

inline constexpr std::string_view kStagingRootName = "outgoing-packages";
inline constexpr std::uint64_t kMaxSelectionBytes = 17'592'186'044'416ull;  // 2^44
inline constexpr std::size_t kMaxLinkTargetBytes = 1024;
inline constexpr std::size_t kArchiveBufferBytes = 1'048'576;

// Archives every entry with a package folder; the entry then names the archive by plain path.
Result<std::filesystem::path, std::string> stage_outgoing_packages(
    const std::filesystem::path& data_dir, std::vector<ScanEntry>& entries,
    const std::optional<std::filesystem::path>& recorded_staging, const CancelCheck& cancelled, const LogSink& log);

// Writes the archive under its ".partial" name, syncs it and renames it; returns its size.
Result<std::uint64_t, DirectoryError> create_package_archive(const std::filesystem::path& package,
                                                             const std::filesystem::path& archive,
                                                             std::uint64_t size_limit, const CancelCheck& cancelled);

std::filesystem::path partial_archive_path(const std::filesystem::path& archive);
std::string staging_io_failure_code(int sys_errno);
std::optional<std::filesystem::path> canonical_staging_folder(const std::filesystem::path& data_dir,
                                                              const std::filesystem::path& candidate);
void remove_package_staging(const std::filesystem::path& data_dir, const std::filesystem::path& candidate,
                            const LogSink& log);

// The database's `sources_in_use` query, handed in by the caller.
using SourcesInUse = std::function<Result<std::vector<std::string>, std::string>(std::string_view text)>;
// Start-up clean-up: removes staging folders no unfinished send refers to.
void clean_package_staging(const std::filesystem::path& data_dir, const SourcesInUse& sources_in_use,
                           const LogSink& log);

}  // namespace pelvane::core
