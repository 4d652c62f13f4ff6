#pragma once
// Checkpoints (part files forced to disk, then their verified ranges stored) and the
// opening of a part file for a new or resumed receive.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "pelvane/base/result.hpp"
#include "pelvane/core/part_file.hpp"
#include "pelvane/core/shared_storage.hpp"
#include "pelvane/core/source_reader.hpp"

namespace pelvane::core {

struct CheckpointItem {
  std::vector<ByteRange> ranges;  // newly written and verified, end exclusive
  FileId file_id{};
  std::uint64_t generation = 0;
  PartSlot slot;
};

struct CheckpointResult {
  std::map<FileId, std::uint64_t> generations;
  std::chrono::nanoseconds sync_time{0};
};

// Per item: duplicate the handle under the slot lock, fsync it, then commit_checkpoint.
// The first failure ends the batch; earlier items stay stored.
Result<CheckpointResult, std::string> checkpoint_part(const std::vector<CheckpointItem>& items,
                                                      SharedStorage& storage, const FileId& transfer_id);

Result<detail::UniqueFd, FileError> clone_part_handle(const PartFile& part);

// Reopens the part file recorded for the file (`part_name`: the file name of its stored
// temp_path, in the destination's folder), cuts it back to `offset` and positions it there.
// No other file is ever opened or cut: without a recorded name, or when the recorded file is
// gone, offset 0 starts afresh under that name (the hidden name when none is recorded) and a
// later offset fails with "file.io" (inspect_part_file, NotFound).
Result<PartFile, FileError> open_part_for_resume(const std::filesystem::path& root, std::string_view relative_path,
                                                 std::uint64_t size, std::uint64_t offset, bool overwrite,
                                                 std::string_view part_name = {});

enum class PartOpenMode : std::uint8_t { Create, Resume };
// Logs a failure as "RECV part_create_failed ..." or "RECV part_resume_failed ..." and returns its code.
// `part_name`: the part file name chosen at preparation (create) or recorded (resume).
Result<PartFile, std::string> open_part_task(PartOpenMode mode, std::uint64_t offset,
                                             const std::filesystem::path& root, std::string_view relative_path,
                                             std::uint64_t size, bool overwrite, const LogSink& log,
                                             std::string_view part_name = {});

}  // namespace pelvane::core
