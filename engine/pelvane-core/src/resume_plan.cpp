/*
 * Works out which byte ranges of each file a receiver still lacks. apply_resume_map checks that
 * the map belongs to this session and manifest, indexes its files by id, and has
 * plan_missing_ranges turn the verified ranges of each entry into gaps. A mismatch in any file
 * rejects the whole map.
 */
#include "pelvane/core/resume_plan.hpp"

#include <algorithm>

#include "pelvane/core/codes.hpp"
#include "pelvane/protocol/keyed_hash.hpp"

namespace pelvane::core {

// The ids come from the receiver's ResumeMap: keyed, so a hostile receiver cannot make them collide.
std::size_t FileIdHash::operator()(const FileId& id) const noexcept { return protocol::keyed_hash(id); }

Result<std::vector<ByteRange>, std::string> plan_missing_ranges(const ManifestItem& entry, const ResumeIndex& index) {
  auto it = index.find(entry.file_id);
  if (it == index.end()) return fail(std::string(codes::kResumeFileMismatch));
  const protocol::ResumeFileMap& file = *it->second;
  if (file.size != entry.size) return fail(std::string(codes::kResumeFileMismatch));
  std::vector<ByteRange> missing;
  std::uint64_t cursor = 0;
  // Walks the gaps between verified ranges, which must be sorted and must not overlap. For size 10
  // with 2-4 and 6-10 verified, the missing ranges are 0-2 and 4-6.
  for (const auto& range : file.verified_ranges) {
    if (range.start_offset > cursor) missing.push_back({cursor, range.start_offset});
    cursor = range.end_offset;
  }
  if (cursor < entry.size) missing.push_back({cursor, entry.size});
  return missing;
}

Result<ResumePlan, std::string> apply_resume_map(ByteView transfer_session_id, const Digest& manifest_digest,
                                                 const std::vector<ManifestItem>& entries, protocol::ResumeMap map) {
  auto same = [](const Bytes& a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); };
  if (map.transfer_session_id.size() != 16 || !same(map.transfer_session_id, transfer_session_id) ||
      map.manifest_digest.size() != 32 || !same(map.manifest_digest, manifest_digest)) {
    return fail(std::string(codes::kResumeIdentityMismatch));
  }
  if (map.files.size() != entries.size()) return fail(std::string(codes::kResumeFileMismatch));
  ResumeIndex index;
  for (const auto& file : map.files) {
    if (file.file_id.size() != 16) continue;  // cannot match any entry; the size check below catches it
    FileId id{};
    std::copy(file.file_id.begin(), file.file_id.end(), id.begin());
    // emplace ignores an id that is already present, so a repeated id also leaves the index too
    // small for the check below.
    index.emplace(id, &file);
  }
  if (index.size() != entries.size()) return fail(std::string(codes::kResumeFileMismatch));
  ResumePlan plan;
  plan.reserve(entries.size());
  for (const auto& entry : entries) {
    auto missing = plan_missing_ranges(entry, index);
    if (!missing) return fail(missing.error());
    // The plan points to the caller's entries, which must outlive it. Nothing in it refers to the
    // map, which ends with this call.
    plan.push_back({&entry, std::move(missing).value()});
  }
  return plan;
}

}  // namespace pelvane::core
