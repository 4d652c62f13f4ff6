/*
 * Checks that apply_resume_map turns a receiver's list of verified ranges into the ranges still to
 * be sent, and refuses a map that doesn't fit the session or the manifest. A Fixture grows the
 * sender's items and the receiver's map side by side, so a test starts from a matching pair and
 * then bends the map. Identity fields are filled in last, at apply, and only where a test left
 * them empty. The last test also looks at how the ids spread over the index's buckets.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "pelvane/core/resume_plan.hpp"

namespace pelvane::core {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t M4 = 4'194'304;

struct Fixture {
  Bytes session = Bytes(16, 7);
  Digest digest{};
  std::vector<ManifestItem> items;
  protocol::ResumeMap map;

  // Appends the same file to both sides with equal id and size, so the pair matches until a test
  // changes it.
  void add(std::uint64_t position, std::uint64_t size, std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
    ManifestItem item;
    item.file_id = manifest_file_id(position);
    item.size = size;
    items.push_back(item);
    protocol::ResumeFileMap file;
    file.file_id = Bytes(item.file_id.begin(), item.file_id.end());
    file.size = size;
    for (auto [s, e] : ranges) file.verified_ranges.push_back({s, e, 1});
    map.files.push_back(file);
  }
  Result<ResumePlan, std::string> apply() {
    // A non-empty wrong value set by a test is kept: the 15-byte session of "short session"
    // reaches apply_resume_map unchanged.
    if (map.transfer_session_id.empty()) map.transfer_session_id = session;
    if (map.manifest_digest.empty()) map.manifest_digest = Bytes(digest.begin(), digest.end());
    return apply_resume_map(session, digest, items, map);
  }
};

TEST(ResumePlan, MissingRanges) {
  Fixture f;
  f.add(1, 10'000'000, {{0, M4}});
  f.add(2, 500, {{0, 500}});
  f.add(3, 0, {});
  f.add(4, 300, {});
  f.add(5, 4 * M4, {{0, M4}, {2 * M4, 3 * M4}});
  std::swap(f.map.files[0], f.map.files[4]);  // another order than the entries: accepted
  auto plan = f.apply();
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_EQ(plan->size(), 5u);
  // Plan entries point into the caller's items, so the vector must outlive the plan and must not
  // reallocate meanwhile.
  EXPECT_EQ((*plan)[0].item, &f.items[0]);
  // Ranges are half-open: with [0, 4194304) verified, the rest of the file is [4194304, 10000000).
  EXPECT_EQ((*plan)[0].missing, (std::vector<ByteRange>{{M4, 10'000'000}}));
  EXPECT_TRUE((*plan)[1].missing.empty());
  EXPECT_TRUE((*plan)[2].missing.empty());
  EXPECT_EQ((*plan)[3].missing, (std::vector<ByteRange>{{0, 300}}));
  // Two verified pieces leave two separate gaps, one between them and one up to the end of the
  // file.
  EXPECT_EQ((*plan)[4].missing, (std::vector<ByteRange>{{M4, 2 * M4}, {3 * M4, 4 * M4}}));
}

TEST(ResumePlan, Mismatches) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    const char* code;
  };
  std::vector<Case> cases = {
      {"other session", [](Fixture& f) { f.map.transfer_session_id = Bytes(16, 9); }, "resume.identity_mismatch"},
      {"short session", [](Fixture& f) { f.map.transfer_session_id = Bytes(15, 7); }, "resume.identity_mismatch"},
      {"other digest", [](Fixture& f) { f.map.manifest_digest = Bytes(32, 1); }, "resume.identity_mismatch"},
      {"short digest", [](Fixture& f) { f.map.manifest_digest = Bytes(31, 0); }, "resume.identity_mismatch"},
      {"fewer files", [](Fixture& f) { f.map.files.pop_back(); }, "resume.file_mismatch"},
      {"duplicate id", [](Fixture& f) { f.map.files[1].file_id = f.map.files[0].file_id; }, "resume.file_mismatch"},
      {"unknown id", [](Fixture& f) { f.map.files[1].file_id = Bytes(16, 0xAA); }, "resume.file_mismatch"},
      {"other size", [](Fixture& f) { f.map.files[0].size = 1; }, "resume.file_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add(1, 10, {});
    f.add(2, 20, {{0, 20}});
    f.map.manifest_digest = Bytes(f.digest.begin(), f.digest.end());
    c.change(f);
    auto plan = f.apply();
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error(), c.code);
  }
}

// A hostile receiver picks the ids of its ResumeMap: ids that share one value of an unkeyed
// mix of the two halves must still spread over the table and plan as usual.
TEST(ResumePlan, FileIdsChosenToCollideSpreadOverTheTable) {
  Fixture f;
  constexpr std::uint64_t kCount = 4000;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    FileId id{};
    // The product wraps modulo 2^64. Combining low with high * C by xor cancels the product and
    // leaves 0x1234 for each id, while the ids stay distinct because high differs.
    std::uint64_t high = i + 1, low = (high * 0x9E3779B97F4A7C15ull) ^ 0x1234;  // low ^ high * C is constant
    std::memcpy(id.data(), &high, 8);
    std::memcpy(id.data() + 8, &low, 8);
    ManifestItem item;
    item.file_id = id;
    item.size = 10;
    f.items.push_back(item);
    f.map.files.push_back(protocol::ResumeFileMap{Bytes(id.begin(), id.end()), 10, {{0, 5, 1}}});
  }
  ResumeIndex index;
  for (const auto& file : f.map.files) {
    FileId id{};
    std::copy(file.file_id.begin(), file.file_id.end(), id.begin());
    // The index keeps pointers into f.map.files, which must not grow while the index is in use.
    index.emplace(id, &file);
  }
  std::size_t fullest = 0;
  for (std::size_t b = 0; b < index.bucket_count(); ++b) fullest = std::max(fullest, index.bucket_size(b));
  // A hash that followed the constant mix would put all 4000 ids in one bucket, far over this
  // bound.
  EXPECT_LE(fullest, 16u);

  auto plan = f.apply();
  ASSERT_TRUE(plan.ok()) << plan.error();
  ASSERT_EQ(plan->size(), kCount);
  EXPECT_EQ(plan->back().missing, (std::vector<ByteRange>{{5, 10}}));
}

}  // namespace
}  // namespace pelvane::core
