/*
 * Tests reading a source file from open to final digest, and the tasks that stream such a file as
 * events into a sink. The reader tests open a file by path or descriptor, take chunks until an
 * empty result marks the end, then finish the reader to get the digest or the reason it can't be
 * given. Files are altered between those steps to see that the change is noticed. The task tests
 * build a ManifestItem from the file on disk, stream it whole or by ranges, and compare the events
 * with the bytes that were written.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "pelvane/base/blake3.hpp"
#include "pelvane/core/relative_path.hpp"
#include "pelvane/core/source_reader.hpp"
#include "test_support.hpp"

namespace pelvane::core {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

struct ReadAll {
  std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
  // Starts as a failure; each way out of read_all replaces it.
  Result<Digest, FileError> digest = fail(FileError{});
};

// Drains one reader and records offset and length of each chunk. after_chunk gets the number of
// chunks read so far, 1 after the first, and runs while the reader is still open, so a test can
// alter the file between two reads.
ReadAll read_all(const fs::path& path, const std::function<void(std::size_t)>& after_chunk = {}) {
  ReadAll out;
  auto reader = open_path_reader(path);
  if (!reader) {
    out.digest = fail(reader.error());
    return out;
  }
  while (true) {
    auto chunk = read_source_chunk(*reader);
    if (!chunk) {
      out.digest = fail(chunk.error());
      return out;
    }
    // Two layers: a failed outer result is a read error, an empty inner optional is the normal end
    // of the file.
    if (!chunk->has_value()) break;
    EXPECT_EQ((*chunk)->digest, blake3((*chunk)->bytes));
    out.chunks.emplace_back((*chunk)->offset, (*chunk)->bytes.size());
    if (after_chunk) after_chunk(out.chunks.size());
  }
  // Finishing consumes the reader, hence the move. An empty file gets here without a single chunk
  // and still has a digest.
  out.digest = finish_source_reader(std::move(reader).value());
  return out;
}

TEST(SourceReader, ChunkGridAndWholeDigest) {
  TempDir dir;
  test::write_file(dir / "empty", "");
  auto empty = read_all(dir / "empty");
  ASSERT_TRUE(empty.digest.ok());
  EXPECT_TRUE(empty.chunks.empty());
  EXPECT_EQ(*empty.digest, blake3(ByteView{}));

  auto exact = test::pattern_bytes(kChunkSize);
  test::write_bytes(dir / "exact", exact);
  auto one = read_all(dir / "exact");
  ASSERT_TRUE(one.digest.ok());
  EXPECT_EQ(one.chunks, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, kChunkSize}}));
  EXPECT_EQ(*one.digest, blake3(exact));

  auto plus_one = test::pattern_bytes(kChunkSize + 1, 2);
  test::write_bytes(dir / "plus", plus_one);
  auto two = read_all(dir / "plus");
  ASSERT_TRUE(two.digest.ok());
  // One byte past the grid gives a second chunk at offset kChunkSize with length 1.
  EXPECT_EQ(two.chunks, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, kChunkSize}, {kChunkSize, 1}}));
  EXPECT_EQ(*two.digest, blake3(plus_one));
}

TEST(SourceReader, ChangeDetection) {
  TempDir dir;
  // The extra 100 bytes make a second chunk, so something is left to read when the change comes
  // after the first.
  auto bytes = test::pattern_bytes(kChunkSize + 100);
  fs::path path = dir / "f";
  struct Case {
    const char* name;
    std::function<void()> change;  // run after the first chunk
    const char* code;
  };
  std::vector<Case> cases = {
      {"appended", [&] { std::ofstream(path, std::ios::app) << "more"; }, "file.source_changed"},
      {"truncated", [&] { ::truncate(path.c_str(), 10); }, "file.source_changed"},
      {"touched",
       [&] {
         // Access time is left alone and modification time set to 12345 s and 678 ns. Size and
         // content stay the same, so the time alone gives the change away.
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
         ::utimensat(AT_FDCWD, path.c_str(), times, 0);
       },
       "file.source_changed"},
      {"replaced by a link",
       [&] {
         ::unlink(path.c_str());
         ::symlink("/etc/hostname", path.c_str());
       },
       "file.source_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh regular file. The unlink at the end of the loop matters after the
    // link case: writing to the path would otherwise follow the link to its target.
    test::write_bytes(path, bytes);
    auto result = read_all(path, [&](std::size_t n) {
      if (n == 1) c.change();
    });
    ASSERT_FALSE(result.digest.ok());
    EXPECT_EQ(file_error_code(result.digest.error()), c.code);
    ::unlink(path.c_str());
  }
  ::symlink("/etc/hostname", path.c_str());
  // A link already in place at open gets another code than one swapped in during the read.
  auto link = open_path_reader(path);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(file_error_code(link.error()), "file.source_not_regular");
  // A plain blocking open of a FIFO without a writer would wait for one, so this also checks that
  // the reader comes back at all.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = open_path_reader(dir / "fifo");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(file_error_code(fifo.error()), "file.source_not_regular");
}

TEST(SourceReader, HashOnlyReadGivesTheWholeDigest) {
  TempDir dir;
  const fs::path path = dir / "f";
  // Past two chunks the whole-file digest is assembled from pieces read and hashed on several
  // threads; six pieces give every reading thread more than one.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, kChunkSize, kChunkSize + 1,
                           2 * kChunkSize + 5, 3 * kChunkSize, 6 * kChunkSize + 7}) {
    SCOPED_TRACE(size);
    const auto bytes = test::pattern_bytes(size, 3);
    test::write_bytes(path, bytes);
    auto chunked = read_all(path);
    ASSERT_TRUE(chunked.digest.ok());
    EXPECT_EQ(*chunked.digest, blake3(bytes));
    // The second pass starts from a reader that has already taken a chunk: reading to the end must
    // go on from there and keep the bytes already hashed in the digest.
    for (bool one_chunk_first : {false, true}) {
      auto reader = open_path_reader(path);
      ASSERT_TRUE(reader.ok());
      if (one_chunk_first) {
        // For size 0 this succeeds with the empty end result, and for sizes up to kChunkSize it
        // leaves nothing for the next call to read.
        ASSERT_TRUE(read_source_chunk(*reader).ok());
      }
      ASSERT_TRUE(read_source_to_end(*reader).ok());
      EXPECT_EQ(reader->position(), size);
      auto digest = finish_source_reader(std::move(reader).value());
      ASSERT_TRUE(digest.ok());
      EXPECT_EQ(*digest, blake3(bytes));
    }
  }
  // A file cut short while it is read is a changed source, as with chunked reads.
  for (std::size_t size : {2 * kChunkSize, 6 * kChunkSize}) {
    test::write_bytes(path, test::pattern_bytes(size));
    auto reader = open_path_reader(path);
    ASSERT_TRUE(reader.ok());
    // Cut after the open, so the reader expects two or six chunks while the file now ends 3 bytes
    // into the second.
    ASSERT_EQ(::truncate(path.c_str(), kChunkSize + 3), 0);
    auto read = read_source_to_end(*reader);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(file_error_code(read.error()), "file.source_changed");
  }
}

TEST(SourceReader, DescriptorReaderAndEarlyFinish) {
  TempDir dir;
  auto bytes = test::pattern_bytes(kChunkSize * 2);
  test::write_bytes(dir / "f", bytes);
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  auto reader = open_descriptor_reader(fd);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(reader->size(), bytes.size());
  // One of two chunks is read, so finishing has no whole-file digest to give and reports an
  // incomplete source.
  ASSERT_TRUE(read_source_chunk(*reader).ok());
  auto early = finish_source_reader(std::move(reader).value());
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(file_error_code(early.error()), "file.source_incomplete");
  // Opening a directory read-only succeeds, so the refusal has to come from the reader's look at
  // the file type.
  int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  auto not_regular = open_descriptor_reader(dir_fd);
  ASSERT_FALSE(not_regular.ok());
  EXPECT_EQ(file_error_code(not_regular.error()), "file.source_not_regular");
}

TEST(SourceReader, ModifiedMillisecondsFitSignedSixtyFourBits) {
  struct Case {
    const char* name;
    struct timespec modified;
    std::optional<std::int64_t> ms;
  };
  // The maximum is 9223372036854775807 ms, which is 9223372036854775 s and 807 ms. Hence
  // 807'000'000 ns lands exactly on it and 808'000'000 ns is one past it. In the "rounded down"
  // case, 1 s and 999'999'999 ns give 1999 ms, the partial millisecond dropped.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<Case> cases = {
      {"epoch", {0, 0}, 0},
      {"rounded down", {1, 999'999'999}, 1999},
      {"before the epoch", {-1, 0}, std::nullopt},
      {"largest that fits", {kMax / 1000, 807'000'000}, kMax},
      {"one millisecond more", {kMax / 1000, 808'000'000}, std::nullopt},
      {"seconds too large", {kMax / 1000 + 1, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modified_ms_of(c.modified), c.ms);
  }
}

// Keeps the events of one streaming task in order. The sink captures this object by pointer, so it
// must stay in place while the task runs; it returns true to let the task go on.
struct Collected {
  std::vector<SourceEvent> events;
  SourceEventSink sink() {
    return [this](SourceEvent e) {
      events.push_back(std::move(e));
      return true;
    };
  }
};

// Describes the file as a scan would. The modification time comes from disk at the moment of the
// call, so the file must be written, and its time set, before this. Size and hash come from the
// bytes passed in.
ManifestItem item_for(const fs::path& path, const Bytes& bytes) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  ManifestItem item;
  item.source = ManifestSource::path(path.native());
  item.relative_path = path.filename().native();
  item.size = bytes.size();
  item.file_id = manifest_file_id(1);
  // Requires a time at or after the epoch, since modified_ms_of gives no value for earlier ones.
  item.modified_ms = *modified_ms_of(st.st_mtim);
  item.content_hash = blake3(bytes);
  return item;
}

TEST(SourceTasks, StreamWholeAndMissingRanges) {
  TempDir dir;
  auto bytes = test::pattern_bytes(10'000'000);
  test::write_bytes(dir / "f", bytes);
  ManifestItem item = item_for(dir / "f", bytes);

  Collected whole;
  ASSERT_TRUE(stream_source_task(item, whole.sink()).ok());
  // Two full chunks, the shorter rest and the closing Finished event.
  ASSERT_EQ(whole.events.size(), 4u);
  EXPECT_EQ(whole.events[2].offset, 2 * kChunkSize);
  EXPECT_EQ(whole.events[2].bytes.size(), 10'000'000 - 2 * kChunkSize);
  EXPECT_EQ(whole.events[3].kind, SourceEvent::Kind::Finished);
  EXPECT_EQ(whole.events[3].digest, blake3(bytes));

  Collected ranges;
  ASSERT_TRUE(stream_source_ranges_task(item, {{kChunkSize, 10'000'000}}, ranges.sink()).ok());
  // Starting at the second chunk leaves two chunks and the closing event, whose size is that of
  // the whole file, not of the bytes sent.
  ASSERT_EQ(ranges.events.size(), 3u);
  EXPECT_EQ(ranges.events[0].offset, kChunkSize);
  EXPECT_EQ(ranges.events[1].bytes.size(), 10'000'000 - 2 * kChunkSize);
  EXPECT_EQ(ranges.events[2].size, 10'000'000u);

  // Same size and time but other content: refused before any chunk is sent.
  struct stat st {};
  ::stat((dir / "f").c_str(), &st);
  // Byte 5 lies in the first chunk, outside the range asked for below, so a check limited to the
  // requested bytes would miss it.
  bytes[5] ^= 0xFF;
  test::write_bytes(dir / "f", bytes);
  // With the old modification time put back, size and time agree with the item again and the
  // content alone differs.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0);
  Collected changed;
  auto refused = stream_source_ranges_task(item, {{kChunkSize, 10'000'000}}, changed.sink());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "file.source_changed");
  // The refusal reaches the caller twice: as the task's error and as the single event in the sink.
  ASSERT_EQ(changed.events.size(), 1u);
  EXPECT_EQ(changed.events[0].kind, SourceEvent::Kind::Failed);

  ManifestItem folder;
  Collected none;
  // The same default item gets a different code from each of the two tasks.
  EXPECT_EQ(stream_source_task(folder, none.sink()).error(), "session.directory_has_payload");
  EXPECT_EQ(stream_source_ranges_task(folder, {}, none.sink()).error(), "session.file_source_missing");
  // Built anew because the content changed above; the old item would still carry the earlier hash.
  ManifestItem closed = item_for(dir / "f", bytes);
  // A sink that returns false says its receiver is gone, and the task ends with this error.
  EXPECT_EQ(stream_source_task(closed, [](SourceEvent) { return false; }).error(), "session.source_channel_closed");
}

// Recycled buffers of any length and content carry each chunk exactly.
TEST(SourceTasks, RecycledBuffersCarryEachChunkExactly) {
  TempDir dir;
  const auto bytes = test::pattern_bytes(2 * kChunkSize + 10);
  test::write_bytes(dir / "f", bytes);
  ManifestItem item = item_for(dir / "f", bytes);
  ChunkBufferPool pool(2);
  // One buffer is shorter and one longer than a chunk. The 0xEE filling makes leftover content or
  // a wrong length show in the comparisons below.
  pool.give(Bytes(10, 0xEE));
  pool.give(Bytes(kChunkSize + 1, 0xEE));
  std::uint64_t checked = 0;
  auto sink = [&](SourceEvent event) {
    if (event.kind != SourceEvent::Kind::Chunk) return true;
    EXPECT_EQ(event.offset, checked);
    // With four iterators std::equal compares lengths too. The expected length is a full chunk or
    // what is left: at offset 2 * kChunkSize that is 10.
    EXPECT_TRUE(std::equal(event.bytes.begin(), event.bytes.end(), bytes.begin() + event.offset,
                           bytes.begin() + event.offset + std::min<std::uint64_t>(kChunkSize, bytes.size() - event.offset)));
    EXPECT_EQ(event.digest, blake3(event.bytes));
    checked += event.bytes.size();
    // Handed back last, because the checks and the count above still read the buffer. Later chunks
    // can then land in buffers that held earlier ones.
    pool.give(std::move(event.bytes));
    return true;
  };
  ASSERT_TRUE(stream_source_task(item, sink, &pool).ok());
  EXPECT_EQ(checked, bytes.size());
  // The range starts at the second chunk, so the sink has to expect that offset first.
  checked = kChunkSize;
  ASSERT_TRUE(stream_source_ranges_task(item, {{kChunkSize, bytes.size()}}, sink, &pool).ok());
  EXPECT_EQ(checked, bytes.size());
}

// The whole-file digest comes from the bytes actually sent, in the same pass: content changed
// behind the reader's back never matches the scan's hash, even with size and time restored.
TEST(SourceTasks, ContentChangedWhileStreamingNeverMatchesTheScan) {
  TempDir dir;
  const fs::path path = dir / "f";
  // A fixed time with a nanosecond part, so restoring it brings back exactly the value the item
  // was made from.
  const struct timespec old_time {1'600'000'000, 123'456'789};
  auto set_time = [&] {
    struct timespec times[2] = {old_time, old_time};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t changed_at;  // changed after the first chunk went out (before it for one chunk)
    bool restore_time;
    const char* code;  // the task's failure, or nullptr when only the digest tells
  };
  // The large files have three chunks, the last 11 bytes short. The changed byte lies in the third
  // chunk in the first case and in the second chunk in the next, past what the sink has received
  // when the change is made.
  const std::vector<Case> cases = {
      {"middle of a large file, time restored", 3 * kChunkSize - 11, 2 * kChunkSize + 7, true, nullptr},
      {"middle of a large file, time changed", 3 * kChunkSize - 11, kChunkSize + 1, false, "file.source_changed"},
      {"single-chunk file, time restored", 5000, 2500, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = test::pattern_bytes(c.size, 5);
    test::write_bytes(path, bytes);
    set_time();
    // Taken before the change, so it holds the hash of the original content.
    const ManifestItem item = item_for(path, bytes);
    auto change = [&] {
      // Xor with a nonzero value guarantees a different byte.
      const std::uint8_t other = static_cast<std::uint8_t>(bytes[c.changed_at] ^ 0x5A);
      int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, &other, 1, static_cast<off_t>(c.changed_at)), 1);
      ::close(fd);
      // Keeps the copy in memory equal to the file, so the final comparison hashes what is on disk
      // now.
      bytes[c.changed_at] = other;
      if (c.restore_time) set_time();
    };
    // With one chunk there is no gap between chunks to change the file in, so it is changed
    // between the scan and the stream.
    if (c.size <= kChunkSize) change();
    std::size_t chunks = 0;
    std::optional<Digest> finished;
    auto sink = [&](SourceEvent event) {
      // The order of the conditions matters: chunks is counted up for Chunk events alone, and the
      // change runs once, on the first of them.
      if (event.kind == SourceEvent::Kind::Chunk && ++chunks == 1 && c.size > kChunkSize) change();
      if (event.kind == SourceEvent::Kind::Finished) finished = event.digest;
      return true;
    };
    auto streamed = stream_source_task(item, sink);
    if (c.code != nullptr) {
      ASSERT_FALSE(streamed.ok());
      EXPECT_EQ(streamed.error(), c.code);
      // A failed task must not have announced a digest before failing.
      EXPECT_FALSE(finished);
      continue;
    }
    ASSERT_TRUE(streamed.ok());
    ASSERT_TRUE(finished);
    // The digest describes the changed content, so comparing it with the item's hash is what
    // reveals the change.
    EXPECT_EQ(*finished, blake3(bytes));
    EXPECT_NE(*finished, *item.content_hash);
  }
}

TEST(SourceTasks, TextSourceLimits) {
  TempDir dir;
  // 1'048'576 bytes is the largest size accepted; one byte more is refused below with the same
  // code as empty text and the invalid UTF-8 byte 0xFF.
  test::write_file(dir / "ok", std::string(1'048'576, 'a'));
  test::write_file(dir / "big", std::string(1'048'577, 'a'));
  test::write_file(dir / "empty", "");
  test::write_file(dir / "bad", "a\xFF");
  test::write_file(dir / "hello", "  hello\n  world  ");
  EXPECT_TRUE(read_text_source(ManifestSource::path((dir / "ok").native())).ok());
  for (const char* name : {"big", "empty", "bad"}) {
    SCOPED_TRACE(name);
    auto result = read_text_source(ManifestSource::path((dir / name).native()));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "text.invalid_source");
  }
  auto preview = read_text_source(ManifestSource::path((dir / "hello").native()));
  ASSERT_TRUE(preview.ok());
  // The second line is dropped and the spaces around the first are trimmed.
  EXPECT_EQ(*preview, "hello");
}

TEST(SourceTasks, LocatorText) {
  EXPECT_EQ(*source_locator_text(ManifestSource::path("/a/b")), "/a/b");
  // A byte that isn't valid UTF-8 becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(*source_locator_text(ManifestSource::path("/a/\xFF")), "/a/\xEF\xBF\xBD");
  EXPECT_EQ(*source_locator_text(ManifestSource::from_locator("content://x")), "content://x");
  // The prefix and descriptor number are stripped to leave the locator after them; with nothing
  // after the number there is no text to give.
  EXPECT_EQ(*source_locator_text(ManifestSource::from_locator("native-fd:v1:7:content://x")), "content://x");
  EXPECT_FALSE(source_locator_text(ManifestSource::from_locator("native-fd:v1:7")).has_value());
}

}  // namespace
}  // namespace pelvane::core
