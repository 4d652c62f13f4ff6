/*
 * Tests how verified byte ranges are committed, merged and summed into a transfer's
 * verified_bytes. The fixture stores transfer 1 with a large, a small and an empty file; commit
 * writes ranges for one of them and stored reads them back. Other tests insert their own transfer
 * when they need many files or a total smaller than the file sizes. Refused checkpoints are
 * followed by reads that prove ranges, sum and updated_at are unchanged.
 */
#include "test_support.hpp"

namespace pelvane::storage::test {
namespace {

constexpr std::uint64_t kMiB4 = 4194304;

class CheckpointTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // Sizes are chosen per purpose: 16 MiB leaves room for gaps and bridges, 1000 bytes gives easy
    // end-of-file limits, and 0 bytes can hold no range.
    store_transfer(1, 9, {file_row(1, "big.bin", 4 * kMiB4), file_row(2, "small.bin", 1000),
                          file_row(3, "empty", 0)});
  }
  StorageResult<std::vector<VerifiedRange>> commit(std::uint8_t file,
                                                   std::vector<ByteRange> ranges,
                                                   std::uint64_t generation,
                                                   std::int64_t now = 100) {
    return repo().commit_checkpoint(id16(1), id16(file), ranges, generation, now);
  }
  std::vector<VerifiedRange> stored(std::uint8_t file) {
    auto ranges = repo().load_file_ranges(id16(1), id16(file));
    EXPECT_TRUE(ranges.ok());
    // EXPECT_TRUE does not stop the test, so a failed load must not be dereferenced; the caller
    // then compares against an empty list.
    return ranges.ok() ? *ranges : std::vector<VerifiedRange>{};
  }
};

TEST_F(CheckpointTest, TouchingAndOverlappingRangesMerge) {
  ASSERT_STORAGE_OK(commit(1, {{0, kMiB4}}, 1));
  // The second range starts exactly where the first ends, so one range remains and it carries the
  // newer generation 2.
  auto merged = commit(1, {{kMiB4, 2 * kMiB4}}, 2);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(*merged, (std::vector<VerifiedRange>{{0, 2 * kMiB4, 2}}));
  EXPECT_EQ(stored(1), *merged);

  // Overlapping new ranges in any order, one of them apart from the rest.
  ASSERT_STORAGE_OK(commit(1, {{3 * kMiB4 + 10, 3 * kMiB4 + 20}, {3 * kMiB4 + 5, 3 * kMiB4 + 12},
                               {2 * kMiB4 + 100, 2 * kMiB4 + 200}},
                           2));
  // The ranges at +10..+20 and +5..+12 overlap and become +5..+20, while +100..+200 touches
  // nothing and stays separate.
  EXPECT_EQ(stored(1), (std::vector<VerifiedRange>{{0, 2 * kMiB4, 2},
                                                   {2 * kMiB4 + 100, 2 * kMiB4 + 200, 2},
                                                   {3 * kMiB4 + 5, 3 * kMiB4 + 20, 2}}));

  // A range inside a stored one only raises that range's generation.
  ASSERT_STORAGE_OK(commit(1, {{10, 20}}, 5));
  EXPECT_EQ(stored(1)[0], (VerifiedRange{0, 2 * kMiB4, 5}));

  // Bridging the gaps joins everything up to the file's end.
  ASSERT_STORAGE_OK(commit(1, {{2 * kMiB4, 4 * kMiB4}}, 6));
  // The new range touches the first stored one at 8 MiB and covers the other two, so all collapse
  // into the whole 16 MiB file.
  EXPECT_EQ(stored(1), (std::vector<VerifiedRange>{{0, 4 * kMiB4, 6}}));
  EXPECT_EQ(transfer(1).verified_bytes, 4 * kMiB4);
}

TEST_F(CheckpointTest, GenerationNeverMovesBackwards) {
  ASSERT_STORAGE_OK(commit(2, {{0, 100}}, 3, 50));
  ASSERT_STORAGE_OK(commit(2, {{0, 100}}, 3, 60));  // equal is accepted
  EXPECT_EQ(transfer(1).updated_at, 60);
  EXPECT_INVALID_INPUT(commit(2, {{100, 200}}, 2, 70), "checkpoint generation moved backwards");
  EXPECT_EQ(stored(2), (std::vector<VerifiedRange>{{0, 100, 3}}));
  // The refused commit at time 70 must leave updated_at at 60 as well as the ranges.
  EXPECT_EQ(transfer(1).updated_at, 60);
  EXPECT_EQ(transfer(1).verified_bytes, 100u);
  // Another file has its own generations.
  ASSERT_STORAGE_OK(commit(1, {{0, 10}}, 1));
}

TEST_F(CheckpointTest, ArgumentChecks) {
  EXPECT_INVALID_INPUT(commit(2, {}, 1), "checkpoint range count is out of bounds");
  // The limit is 4096 ranges per call: 4097 fails, and one fewer passes. The repeated {0, 1}
  // entries merge into a single stored range.
  std::vector<ByteRange> many(4097, ByteRange{0, 1});
  EXPECT_INVALID_INPUT(commit(2, many, 1), "checkpoint range count is out of bounds");
  many.pop_back();
  ASSERT_STORAGE_OK(commit(2, many, 1));

  EXPECT_INVALID_INPUT(commit(9, {{0, 1}}, 1), "checkpoint file does not exist");
  EXPECT_INVALID_INPUT(commit(2, {{0, 1}}, 0), "checkpoint generation is out of bounds");
  // 2^63 is one more than the largest signed 64-bit value SQLite can store.
  EXPECT_INVALID_INPUT(commit(2, {{0, 1}}, 1ull << 63), "checkpoint generation is out of bounds");
  ASSERT_STORAGE_OK(commit(2, {{999, 1000}}, 1));
  EXPECT_INVALID_INPUT(commit(2, {{999, 1001}}, 1), "verified range is outside the file");
  EXPECT_INVALID_INPUT(commit(2, {{5, 5}}, 1), "verified range is outside the file");
  EXPECT_INVALID_INPUT(commit(3, {{0, 1}}, 1), "verified range is outside the file");
  EXPECT_EQ(stored(2), (std::vector<VerifiedRange>{{0, 1, 1}, {999, 1000, 1}}));
}

TEST_F(CheckpointTest, VerifiedBytesIsTheSumOverAllFiles) {
  ASSERT_STORAGE_OK(commit(1, {{0, 300}, {1000, 1500}}, 1));
  ASSERT_STORAGE_OK(commit(2, {{0, 250}}, 1));
  // 300 + 500 from file 1 and 250 from file 2 make 1050.
  EXPECT_EQ(transfer(1).verified_bytes, 1050u);
  // A session's progress may raise it; the next checkpoint sets the covered sum again.
  ASSERT_STORAGE_OK(repo().apply_transfer_progress(id16(1), TransferState::transferring,
                                                   std::nullopt, 200, TransferProgress{5000, 9, {}, {}}));
  ASSERT_STORAGE_OK(commit(2, {{250, 260}}, 1));
  // The sum comes from the ranges, 1050 + 10, and not from the 5000 that the progress call
  // reported.
  EXPECT_EQ(transfer(1).verified_bytes, 1060u);
  EXPECT_TRUE(stored(3).empty());
}

// Each checkpoint of a transfer of many files adds to the sum it wrote last; a value changed
// since (a session's progress, a rolled-back checkpoint) makes it sum every file again.
TEST_F(CheckpointTest, VerifiedBytesFollowsEveryCheckpointOfManyFiles) {
  std::vector<TransferFileRow> files;
  // Forty files of 1000 bytes add up to 40,000, more than the transfer's total of 30,000, so the
  // loop further down must run into the limit.
  for (std::uint8_t f = 1; f <= 40; ++f) files.push_back(file_row(f, "f" + std::to_string(f), 1000));
  NewTransfer many = new_transfer(3, 9, TransferDirection::receive, 30'000);
  ASSERT_STORAGE_OK(repo().insert_transfer(many, files));
  std::uint64_t expected = 0;
  for (std::uint8_t f = 1; f <= 40; ++f) {
    ASSERT_STORAGE_OK(repo().commit_checkpoint(id16(3), id16(f), std::vector<ByteRange>{{0, f * 10u}}, 1, 10));
    expected += f * 10u;
    ASSERT_EQ(transfer(3).verified_bytes, expected) << int(f);
  }
  // Overlapping ranges add only what they cover anew.
  ASSERT_STORAGE_OK(repo().commit_checkpoint(id16(3), id16(1), std::vector<ByteRange>{{5, 30}}, 1, 11));
  // File 1 already covers 0..10, so of 5..30 just 10..30 is new. The sum goes from 8200 to 8220.
  expected += 20;
  EXPECT_EQ(transfer(3).verified_bytes, expected);
  ASSERT_STORAGE_OK(repo().apply_transfer_progress(id16(3), TransferState::transferring, std::nullopt, 12,
                                                   TransferProgress{20'000, 9, {}, {}}));
  ASSERT_STORAGE_OK(repo().commit_checkpoint(id16(3), id16(2), std::vector<ByteRange>{{20, 21}}, 1, 13));
  expected += 1;
  EXPECT_EQ(transfer(3).verified_bytes, expected);
  // A checkpoint over the total fails and leaves the sum as it was.
  std::vector<ByteRange> all{{0, 1000}};
  std::uint8_t f = 3;
  for (; f <= 40; ++f) {
    auto stored = repo().commit_checkpoint(id16(3), id16(f), all, 1, 14);
    if (!stored.ok()) break;
    // File f already had f * 10 verified bytes, so completing it adds the rest. After file 27 the
    // sum is 29,471; file 28 would add 720 and pass 30,000, which ends the loop.
    expected += 1000 - f * 10u;
  }
  ASSERT_LE(f, 40);
  EXPECT_EQ(transfer(3).verified_bytes, expected);
  // File f still holds its old range 0..f * 10 after the failure, so the byte right behind it adds
  // exactly one.
  ASSERT_STORAGE_OK(repo().commit_checkpoint(id16(3), id16(f), std::vector<ByteRange>{{f * 10u, f * 10u + 1}}, 1, 15));
  EXPECT_EQ(transfer(3).verified_bytes, expected + 1);
}

TEST_F(CheckpointTest, SumAboveTotalRollsBackTheWholeCheckpoint) {
  // The total is 10 although the file has 100 bytes. That way {20, 50} is valid for the file, and
  // only the sum of 10 + 30 breaks the limit.
  NewTransfer small = new_transfer(2, 9, TransferDirection::receive, 10);
  ASSERT_STORAGE_OK(repo().insert_transfer(small, std::vector{file_row(1, "f", 100)}));
  ASSERT_STORAGE_OK(repo().commit_checkpoint(id16(2), id16(1), std::vector<ByteRange>{{0, 10}}, 1, 5));
  EXPECT_STORAGE_CODE(
      repo().commit_checkpoint(id16(2), id16(1), std::vector<ByteRange>{{20, 50}}, 2, 6),
      codes::constraint_violation);
  auto ranges = repo().load_file_ranges(id16(2), id16(1));
  ASSERT_TRUE(ranges.ok());
  // The old generation 1 shows that the rollback also undid the range write, not just the sum.
  EXPECT_EQ(*ranges, (std::vector<VerifiedRange>{{0, 10, 1}}));
  EXPECT_EQ(transfer(2).updated_at, 5);
}

TEST(MergeVerifiedRanges, SortsAndJoins) {
  // The unsorted input covers a shared start, a touching pair and an overlap. {0, 5, 7} adds no
  // bytes but still lifts the joined range to generation 7.
  auto merged = merge_verified_ranges({{50, 60, 1}, {0, 10, 4}, {10, 20, 2}, {55, 70, 3},
                                       {80, 90, 1}, {0, 5, 7}});
  EXPECT_EQ(merged, (std::vector<VerifiedRange>{{0, 20, 7}, {50, 70, 3}, {80, 90, 1}}));
  EXPECT_TRUE(merge_verified_ranges({}).empty());
}

}  // namespace
}  // namespace pelvane::storage::test
