#pragma once
// The sender's resume plan: the receiver's ResumeMap turned into the byte ranges that each
// file of the transfer still needs, in manifest order. Pure computation.

#include <string>
#include <unordered_map>
#include <vector>

#include "pelvane/base/result.hpp"
#include "pelvane/core/manifest_item.hpp"
#include "pelvane/core/source_reader.hpp"
#include "pelvane/protocol/messages.hpp"

namespace pelvane::core {

struct ResumePlanEntry {
  const ManifestItem* item = nullptr;  // points into the caller's entries
  std::vector<ByteRange> missing;
};
using ResumePlan = std::vector<ResumePlanEntry>;

struct FileIdHash {
  std::size_t operator()(const FileId& id) const noexcept;
};
using ResumeIndex = std::unordered_map<FileId, const protocol::ResumeFileMap*, FileIdHash>;

// "resume.identity_mismatch" or "resume.file_mismatch" on failure.
Result<ResumePlan, std::string> apply_resume_map(ByteView transfer_session_id, const Digest& manifest_digest,
                                                 const std::vector<ManifestItem>& entries, protocol::ResumeMap map);
Result<std::vector<ByteRange>, std::string> plan_missing_ranges(const ManifestItem& entry, const ResumeIndex& index);

}  // namespace pelvane::core
