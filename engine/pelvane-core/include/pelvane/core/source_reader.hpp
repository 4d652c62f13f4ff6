#pragma once
// The one reader of every source the engine sends or verifies: chunks of at most 4 MiB,
// each with its BLAKE3 digest, the whole-file digest in the same pass, and a proof at the
// end that the file did not change (type, size and modification time to the nanosecond).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/result.hpp"
#include "pelvane/core/file_error.hpp"
#include "pelvane/core/manifest_item.hpp"

namespace pelvane::core {

struct SourceChunk {
  ByteView bytes;  // view of the reader's buffer, valid until the next read
  std::uint64_t offset = 0;
  Digest digest{};
};

// Owns its descriptor and buffer; move-only. Used by one thread at a time.
class SourceReader {
 public:
  SourceReader(SourceReader&&) noexcept;
  SourceReader& operator=(SourceReader&&) noexcept;
  ~SourceReader();

  std::uint64_t size() const;
  std::uint64_t position() const;

  struct State;

 private:
  explicit SourceReader(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;

  friend Result<SourceReader, FileError> open_path_reader(const std::filesystem::path& path);
  friend Result<SourceReader, FileError> open_descriptor_reader(int fd);
  friend Result<std::optional<SourceChunk>, FileError> read_source_chunk(SourceReader& reader);
  friend Result<Digest, FileError> finish_source_reader(SourceReader reader);
  friend Result<void, FileError> read_source_to_end(SourceReader& reader);
// Hands out the buffer holding the chunk just read (cut to `used` bytes) and reads on into
// `replacement` (grown only when a read needs more room than it has), so the chunk leaves the
// reader without a copy.
Bytes exchange_chunk_buffer(SourceReader& reader, std::size_t used, Bytes replacement);
  friend Bytes exchange_chunk_buffer(SourceReader& reader, std::size_t used, Bytes replacement);
};

// The source is opened without following a final link and checked with fstat.
Result<SourceReader, FileError> open_path_reader(const std::filesystem::path& path);
// Takes over `fd` (closed on failure too).
Result<SourceReader, FileError> open_descriptor_reader(int fd);
Result<SourceReader, std::string> open_source_reader(const ManifestSource& source);
// The next chunk, nullopt at the end, or a failure.
Result<std::optional<SourceChunk>, FileError> read_source_chunk(SourceReader& reader);
Result<Digest, FileError> finish_source_reader(SourceReader reader);
// Reads the rest of the file for the whole-file digest only: the same reads and failures as
// read_source_chunk, without the chunk digests nobody asks for.
Result<void, FileError> read_source_to_end(SourceReader& reader);
// Hands out the buffer holding the chunk just read (cut to `used` bytes) and reads on into
// `replacement` (grown only when a read needs more room than it has), so the chunk leaves the
// reader without a copy.
Bytes exchange_chunk_buffer(SourceReader& reader, std::size_t used, Bytes replacement);

struct SourceMetadata {
  bool is_regular = false;
  bool is_directory = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  struct timespec modified {};
};
SourceMetadata metadata_from_stat(const struct stat& st);
// Whole milliseconds since the epoch; nullopt before the epoch or on overflow.
std::optional<std::int64_t> modified_ms_of(const struct timespec& modified);

Result<SourceMetadata, std::string> read_source_metadata(const ManifestSource& source);
Result<std::uint64_t, std::string> current_source_size(const ManifestSource& source);
// A read-only descriptor the caller owns.
Result<int, std::string> open_source_descriptor(const ManifestSource& source);
std::optional<std::string> source_locator_text(const ManifestSource& source);

// One message of a source task to the payload loop.
struct SourceEvent {
  enum class Kind : std::uint8_t { Chunk, Finished, Failed };
  Kind kind = Kind::Chunk;
  Bytes bytes;            // Chunk: owned; handed back to the ChunkBufferPool once sent
  std::uint64_t offset = 0;
  Digest digest{};        // Chunk: chunk digest; Finished: whole-file digest
  FileId file_id{};
  std::uint64_t size = 0;  // Finished
  std::string code;        // Failed
};
// Blocking send into the payload loop's channel; false when the channel is closed.
using SourceEventSink = std::function<bool(SourceEvent event)>;

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  bool operator==(const ByteRange&) const = default;
};

// Chunk buffers that the consumer of the events hands back once their bytes are sent, so the
// readers fill them again instead of allocating (and faulting in) a buffer per chunk. Keeps at
// most `spares` buffers; thread-safe.
// A fixed set of chunk buffers for one payload loop: at most `count` are ever made, each with
// room for a whole chunk, and they are reused as they are, never cleared or filled again.
// `take` waits while all are in use, so what the loop holds stays bounded whatever the peer
// does; once the pool is closed it hands out empty buffers and waits no more.
class ChunkBufferPool {
 public:
  explicit ChunkBufferPool(std::size_t count) : m_count(count) {}
  Bytes take();
  // Keeps a buffer with room for a chunk (up to `count`); anything else is dropped.
  void give(Bytes buffer);
  void close();

 private:
  std::mutex m_lock;
  std::condition_variable m_given;
  std::vector<Bytes> m_free;
  std::size_t m_count;
  std::size_t m_made = 0;
  bool m_closed = false;
};

// Streams a whole file as chunk events and one finished event; failures are sent first.
// Chunk buffers come from `buffers` when given.
Result<void, std::string> stream_source_task(const ManifestItem& item, const SourceEventSink& sink,
                                             ChunkBufferPool* buffers = nullptr);
// Proves the file still matches the item (metadata, then whole digest), then streams only `missing`.
Result<void, std::string> stream_source_ranges_task(const ManifestItem& item, const std::vector<ByteRange>& missing,
                                                    const SourceEventSink& sink, ChunkBufferPool* buffers = nullptr);

inline constexpr std::size_t kMaxTextSourceBytes = 1'048'576;
// Reads a text or clipboard source (1 byte to 1 MiB of UTF-8) and gives its one-line preview.
Result<std::string, std::string> read_text_source(const ManifestSource& source);

}  // namespace pelvane::core
