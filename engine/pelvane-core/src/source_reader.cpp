/*
 * Reads source files in chunks, hashes them, and streams the chunks with their digests to a sink.
 * A reader records size and modification time when opened, takes the file in order from its start,
 * and yields the whole-file digest only in finish_source_reader, which requires that all bytes
 * were read and that size and time are unchanged. stream_source_task sends a whole file this way;
 * stream_source_ranges_task first reads and verifies the file, then sends only the missing ranges.
 * A ChunkBufferPool, when given, lends the chunk buffers and makes the reading side wait while all
 * of them are in use.
 */
#include "pelvane/core/source_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "pelvane/core/codes.hpp"
#include "pelvane/core/native_registry.hpp"
#include "pelvane/protocol/validation.hpp"
#include "pelvane/core/detail/unique_fd.hpp"
#include "piece_hashing.hpp"

namespace pelvane::core {

using detail::UniqueFd;

struct SourceReader::State {
  // Reused from read to read and only grown by them, so it can hold old bytes past the current
  // piece. Chunks handed out are views into it.
  Bytes buffer;
  std::optional<std::filesystem::path> path;
  // The modification time at opening; finishing compares it to tell whether the file was changed
  // meanwhile.
  struct timespec modified {};
  // Takes the bytes in order when neither of the two digest routes below applies, and gives the
  // digest of an empty file.
  Blake3Hasher hasher;
  // A file read as one chunk: its chunk digest is the whole-file digest, hashed once.
  std::optional<Digest> whole_digest;
  // A file of several chunks read from its start: the whole-file digest comes from its pieces,
  // each hashed on a helper beside the chunk's own digest.
  std::unique_ptr<detail::PieceHashing> pieces;
  // Fixed at opening. Reads stop here even if the file has grown since.
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  UniqueFd fd;
};

SourceReader::SourceReader(std::unique_ptr<State> state) : m_state(std::move(state)) {}
SourceReader::SourceReader(SourceReader&&) noexcept = default;
SourceReader& SourceReader::operator=(SourceReader&&) noexcept = default;
SourceReader::~SourceReader() = default;
// A moved-from reader has no state, so neither size nor position may be called on it.
std::uint64_t SourceReader::size() const { return m_state->size; }
std::uint64_t SourceReader::position() const { return m_state->position; }

// Writes the position big-endian into the last 8 bytes of the id and leaves the rest zero.
// Position 258 gives 1 in byte 14 and 2 in byte 15.
FileId manifest_file_id(std::uint64_t position) {
  FileId id{};
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(position >> (8 * i));
  return id;
}

// The prefix alone decides the kind; a text without a known prefix is taken as a path.
ManifestSource ManifestSource::from_locator(std::string text) {
  if (text.starts_with(kNativeFdPrefix)) return {Kind::NativeFile, std::move(text)};
  if (text.starts_with(kNativeDirFilePrefix)) return {Kind::NativeDirFile, std::move(text)};
  if (text.starts_with(kContentPrefix) || text.starts_with(kIosScopedPrefix)) return {Kind::Scoped, std::move(text)};
  return {Kind::Path, std::move(text)};
}

SourceMetadata metadata_from_stat(const struct stat& st) {
  SourceMetadata m;
  m.is_regular = S_ISREG(st.st_mode);
  m.is_directory = S_ISDIR(st.st_mode);
  m.is_symlink = S_ISLNK(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.modified = st.st_mtim;
  return m;
}

// Drops the part below a millisecond: 1,700,000,000 s and 123,456,789 ns give 1,700,000,000,123.
// Times before 1970 and results that overflow give nothing.
std::optional<std::int64_t> modified_ms_of(const struct timespec& modified) {
  if (modified.tv_sec < 0 || modified.tv_nsec < 0) return std::nullopt;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(modified.tv_sec), std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::int64_t>(modified.tv_nsec / 1'000'000), &ms)) {
    return std::nullopt;
  }
  return ms;
}

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::unique_ptr<SourceReader::State> new_state(std::uint64_t size) {
  auto state = std::make_unique<SourceReader::State>();
  // The buffer is made by the first read, unless a chunk buffer is handed in first.
  state->size = size;
  return state;
}

// Opens every kind but a path, which the callers handle themselves before they get here. The
// caller owns the returned descriptor.
Result<int, std::string> open_native_source(const ManifestSource& source) {
  switch (source.kind) {
    case ManifestSource::Kind::NativeFile: return open_native_file(source.text);
    case ManifestSource::Kind::NativeDirFile: return open_native_directory_file(source.text);
    case ManifestSource::Kind::Scoped: return open_scoped_reference(source.text);
    case ManifestSource::Kind::Path: break;
  }
  return fail(std::string(codes::kFileSourcePermission));
}

// Reads exactly `length` bytes at the current position; false on a failure or a short file.
bool read_exact(int fd, std::uint8_t* out, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::read(fd, out + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<SourceReader, FileError> open_path_reader(const std::filesystem::path& path) {
  struct stat before {};
  // lstat does not follow a link, so a symbolic link is refused as not regular.
  if (::lstat(path.c_str(), &before) != 0) return fail(FileError::from_io("source_symlink_metadata", errno));
  if (!S_ISREG(before.st_mode)) return fail(FileError::of(FileError::Kind::SourceNotRegular));
  // O_NOFOLLOW and the fstat below make sure the file read is the file checked above.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // O_NOFOLLOW gives ELOOP when the name has become a link since the lstat.
    if (errno == ELOOP) return fail(FileError::of(FileError::Kind::SourceNotRegular));
    return fail(FileError::from_io("open_source", errno));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(FileError::from_io("open_source", errno));
  if (!S_ISREG(opened.st_mode)) return fail(FileError::of(FileError::Kind::SourceNotRegular));
  // Device and inode together identify a file, so a difference means the name was given to another
  // file between the two calls.
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    return fail(FileError::of(FileError::Kind::SourceChanged));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  // O_NONBLOCK was needed only so that opening a pipe could not hang; reads should block as usual.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Size and time come from the first lstat, so a change at any point after it shows up when the
  // reader is finished.
  auto state = new_state(static_cast<std::uint64_t>(before.st_size));
  state->path = path;
  state->modified = before.st_mtim;
  state->fd = std::move(fd);
  return SourceReader(std::move(state));
}

// Takes over the descriptor, also when it fails, so the caller must not close it.
Result<SourceReader, FileError> open_descriptor_reader(int raw_fd) {
  UniqueFd fd(raw_fd);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(FileError::from_io("source_descriptor_metadata", errno));
  if (!S_ISREG(st.st_mode)) return fail(FileError::of(FileError::Kind::SourceNotRegular));
  // The length is measured by seeking. The offset then goes back to 0, because reads start from
  // wherever the descriptor stands.
  off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return fail(FileError::from_io("source_descriptor_seek_end", errno));
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return fail(FileError::from_io("source_descriptor_seek", errno));
  auto state = new_state(static_cast<std::uint64_t>(end));
  state->modified = st.st_mtim;
  state->fd = std::move(fd);
  return SourceReader(std::move(state));
}

Result<SourceReader, std::string> open_source_reader(const ManifestSource& source) {
  if (source.kind == ManifestSource::Kind::Path) {
    auto reader = open_path_reader(std::filesystem::path(source.text));
    if (!reader) return fail(file_error_code(reader.error()));
    return std::move(reader).value();
  }
  auto fd = open_native_source(source);
  if (!fd) return fail(fd.error());
  auto reader = open_descriptor_reader(*fd);
  if (!reader) return fail(file_error_code(reader.error()));
  return std::move(reader).value();
}

namespace {

static_assert(kChunkSize == kBlake3PieceBytes, "a chunk is one piece of the whole-file digest");

// Reads n bytes at the descriptor's offset, or at `at` without moving it; an early end is a
// changed source.
Result<void, FileError> read_exactly(int fd, std::uint8_t* data, std::size_t n,
                                     std::optional<std::uint64_t> at = std::nullopt) {
  std::size_t done = 0;
  while (done < n) {
    // pread leaves the shared offset alone, which lets several threads read one descriptor at
    // once.
    ssize_t got = at ? ::pread(fd, data + done, n - done, static_cast<off_t>(*at + done))
                     : ::read(fd, data + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(FileError::from_io("read_source_chunk", errno));
    }
    if (got == 0) return fail(FileError::of(FileError::Kind::SourceChanged));
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// Fills the buffer with the next piece of at most one chunk; its length, 0 at the end.
Result<std::size_t, FileError> read_next_piece(SourceReader::State& s) {
  // The last piece may be shorter than a chunk, and at the end n is 0. Callers must use the
  // returned length, not the buffer's size.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(s.size - s.position, kChunkSize));
  if (s.buffer.size() < n) s.buffer.resize(n);
  if (auto read = read_exactly(s.fd.get(), s.buffer.data(), n); !read) return fail(read.error());
  return n;
}

// The whole file from its start, its full pieces read and hashed by several threads at once
// (reading a cached file costs as much as hashing it), each with one buffer of its own.
Result<void, FileError> read_whole_in_pieces(SourceReader::State& s) {
  // Counts the pieces before the last one, which is kept apart and has 1 byte to a full chunk.
  // With 4 MiB chunks, 12 MiB gives 2 full pieces and a last one of 4 MiB; 13 MiB gives 3 and 1
  // MiB. The size must not be 0, since the subtraction would wrap.
  const std::uint64_t full = (s.size - 1) / kChunkSize;
  std::vector<Blake3PieceValue> values(full);
  std::atomic<std::uint64_t> next{0};
  std::mutex lock;
  std::optional<FileError> failed;
  auto work = [&] {
    Bytes buffer(kChunkSize);
    // The counter hands each index to one thread, so each writes its own element of values and
    // needs no lock for it.
    for (std::uint64_t i = next++; i < full; i = next++) {
      auto read = read_exactly(s.fd.get(), buffer.data(), kChunkSize, i * kChunkSize);
      if (!read) {
        std::lock_guard guard(lock);
        if (!failed) failed = read.error();
        next = full;  // the others stop at their next piece
        return;
      }
      values[i] = blake3_piece_value(buffer, i);
    }
  };
  const unsigned cores = std::thread::hardware_concurrency();
  // An unknown core count is reported as 0 and treated as 2. The calling thread works too, so 8
  // cores give 3 helpers.
  const auto helpers = static_cast<std::size_t>(std::clamp(cores, 2u, 4u) - 1);
  std::vector<std::thread> threads;
  // Stops early so that there are no more threads than full pieces, the calling one included: 2
  // pieces need one helper.
  for (std::size_t i = 0; i < helpers && i + 1 < full; ++i) {
    // An exception that escaped here would destroy threads still running, which ends the program.
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the calling thread reads on alone
    }
  }
  work();
  // After the joins no other thread touches values or failed, so both are read without the lock.
  for (auto& thread : threads) thread.join();
  if (failed) return fail(*failed);
  const std::uint64_t offset = full * kChunkSize;
  const auto n = static_cast<std::size_t>(s.size - offset);
  if (s.buffer.size() < n) s.buffer.resize(n);
  if (auto read = read_exactly(s.fd.get(), s.buffer.data(), n, offset); !read) return fail(read.error());
  s.whole_digest = blake3_from_pieces(values, ByteView(s.buffer.data(), n));
  // pread did not count as progress, so the reader is marked as read to its end, as finishing
  // requires.
  s.position = s.size;
  return {};
}

// The chunk at the reader's position joins the whole-file digest's pieces: a helper hashes it
// while `alongside` runs here; the file's last chunk finishes the digest.
template <class Alongside>
void add_piece(SourceReader::State& s, ByteView bytes, Alongside&& alongside) {
  // The position must still be that of this chunk's start, so callers advance it only after this
  // call.
  if (s.position + bytes.size() < s.size) {
    s.pieces->keep(s.pieces->hash_beside(bytes, alongside));
    return;
  }
  // The last piece is not given to the helper: finish needs its bytes, because the end of the file
  // is hashed differently from a full piece.
  alongside();
  s.whole_digest = s.pieces->finish(bytes);
  s.pieces.reset();
}

}  // namespace

// Returns the next chunk with its digest, or no chunk at the end. The chunk's bytes lie in the
// reader's buffer and are good only until the next read.
Result<std::optional<SourceChunk>, FileError> read_source_chunk(SourceReader& reader) {
  auto& s = *reader.m_state;
  if (s.position == s.size) return std::optional<SourceChunk>{};
  auto n = read_next_piece(s);
  if (!n) return fail(n.error());
  ByteView bytes(s.buffer.data(), *n);
  // Started only at the file's first chunk, because the digest needs the value of every piece from
  // the start.
  if (s.position == 0 && *n < s.size) s.pieces = std::make_unique<detail::PieceHashing>();
  SourceChunk chunk{bytes, s.position, {}};
  if (s.position == 0 && *n == s.size) {
    chunk.digest = blake3(bytes);
    s.whole_digest = chunk.digest;
  } else if (s.pieces) {
    add_piece(s, bytes, [&] { chunk.digest = blake3(bytes); });
  } else {
    chunk.digest = blake3(bytes);
    s.hasher.update(bytes);
  }
  // Advanced last: after a failed read the position still counts only the bytes that were hashed.
  s.position += *n;
  return std::optional<SourceChunk>{chunk};
}

// Reads the rest of the file for its digest alone and hands out no chunks. Reading may also begin
// after some chunks were taken with read_source_chunk.
Result<void, FileError> read_source_to_end(SourceReader& reader) {
  auto& s = *reader.m_state;
  // Above two chunks there are at least two full pieces to share between threads; below that, the
  // threads would have nothing to split.
  if (s.position == 0 && s.size > 2 * kChunkSize) return read_whole_in_pieces(s);
  while (s.position < s.size) {
    auto n = read_next_piece(s);
    if (!n) return fail(n.error());
    const ByteView bytes(s.buffer.data(), *n);
    if (s.pieces) {
      // No chunk digest is wanted here, so nothing runs beside the helper.
      add_piece(s, bytes, [] {});
    } else {
      s.hasher.update(bytes);
    }
    s.position += *n;
  }
  return {};
}

// Takes the reader's buffer without copying it, cut to the used bytes, and gives the reader
// another to fill. The taken buffer then belongs to the caller, so the next read cannot overwrite
// it.
Bytes exchange_chunk_buffer(SourceReader& reader, std::size_t used, Bytes replacement) {
  auto& s = *reader.m_state;
  Bytes chunk = std::move(s.buffer);
  if (used < chunk.size()) chunk.resize(used);  // keeps its room; growing back fills only the difference
  s.buffer = std::move(replacement);
  return chunk;
}

// Prefers a returned buffer, then makes a new one while fewer than m_count exist, and otherwise
// waits for give or close. After close it can return an empty buffer with no room reserved.
Bytes ChunkBufferPool::take() {
  std::unique_lock guard(m_lock);
  for (;;) {
    if (!m_free.empty()) {
      Bytes buffer = std::move(m_free.back());
      m_free.pop_back();
      return buffer;
    }
    if (m_closed) return {};
    if (m_made < m_count) {
      ++m_made;
      Bytes buffer;
      buffer.reserve(kChunkSize);
      return buffer;
    }
    // The loop tests everything again after waking, because another thread may have taken the
    // buffer first.
    m_given.wait(guard);
  }
}

void ChunkBufferPool::give(Bytes buffer) {
  {
    std::lock_guard guard(m_lock);
    // Buffers without room for a full chunk are dropped, such as the empty ones handed out after
    // close. The second test keeps the free list within the pool's size.
    if (buffer.capacity() < kChunkSize || m_free.size() >= m_count) return;
    m_free.push_back(std::move(buffer));
  }
  m_given.notify_one();
}

void ChunkBufferPool::close() {
  {
    std::lock_guard guard(m_lock);
    // Set under the lock, so a thread about to wait in take cannot miss it.
    m_closed = true;
  }
  m_given.notify_all();
}

Result<Digest, FileError> finish_source_reader(SourceReader reader) {
  auto& s = *reader.m_state;
  // A digest of only part of the file would be wrong, so stopping early is an error.
  if (s.position != s.size) return fail(FileError::of(FileError::Kind::SourceIncomplete, s.size, s.position));
  bool regular = false;
  std::uint64_t size = 0;
  struct timespec modified {};
  // The path is looked up again instead of asking the open descriptor, so a file put in its place
  // is examined too.
  if (s.path) {
    struct stat st {};
    if (::lstat(s.path->c_str(), &st) != 0) return fail(FileError::from_io("source_final_metadata", errno));
    regular = S_ISREG(st.st_mode);
    size = static_cast<std::uint64_t>(st.st_size);
    modified = st.st_mtim;
  } else {
    struct stat st {};
    if (::fstat(s.fd.get(), &st) != 0) return fail(FileError::from_io("source_descriptor_final_metadata", errno));
    // Measured by seeking, as at opening, so that the two sizes are comparable.
    off_t end = ::lseek(s.fd.get(), 0, SEEK_END);
    if (end < 0) return fail(FileError::from_io("source_descriptor_final_seek", errno));
    regular = S_ISREG(st.st_mode);
    size = static_cast<std::uint64_t>(end);
    modified = st.st_mtim;
  }
  if (!regular || size != s.size || !same_time(modified, s.modified)) {
    return fail(FileError::of(FileError::Kind::SourceChanged));
  }
  // One-chunk files and files hashed in pieces have their digest ready; otherwise the running
  // hasher holds it.
  return s.whole_digest ? *s.whole_digest : s.hasher.finalize();
}

Result<SourceMetadata, std::string> read_source_metadata(const ManifestSource& source) {
  struct stat st {};
  if (source.kind == ManifestSource::Kind::Path) {
    if (::lstat(source.text.c_str(), &st) != 0) return fail(std::string(codes::kFileSourceMetadata));
    return metadata_from_stat(st);
  }
  auto fd = open_native_source(source);
  if (!fd) return fail(fd.error());
  UniqueFd owned(*fd);
  if (::fstat(owned.get(), &st) != 0) return fail(std::string(codes::kFileSourceMetadata));
  return metadata_from_stat(st);
}

// Sources that are not paths are measured by seeking, the same way open_descriptor_reader sets its
// size.
Result<std::uint64_t, std::string> current_source_size(const ManifestSource& source) {
  if (source.kind == ManifestSource::Kind::Path) {
    struct stat st {};
    if (::lstat(source.text.c_str(), &st) != 0) return fail(std::string(codes::kFileSourceMetadata));
    return static_cast<std::uint64_t>(st.st_size);
  }
  auto fd = open_native_source(source);
  if (!fd) return fail(fd.error());
  UniqueFd owned(*fd);
  off_t end = ::lseek(owned.get(), 0, SEEK_END);
  if (end < 0) return fail(std::string(codes::kFileSourceSeek));
  return static_cast<std::uint64_t>(end);
}

// The caller owns the returned descriptor. A path is checked to be a regular file after opening,
// on the descriptor itself, so the check holds for the file that will be read.
Result<int, std::string> open_source_descriptor(const ManifestSource& source) {
  if (source.kind == ManifestSource::Kind::Path) {
    int fd = ::open(source.text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(std::string(codes::kFileSourceOpen));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(std::string(codes::kFileSourceOpen));
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }
  return open_native_source(source);
}

std::optional<std::string> source_locator_text(const ManifestSource& source) {
  switch (source.kind) {
    case ManifestSource::Kind::Path: {
      if (is_valid_utf8(source.text)) return source.text;
      // Replace each invalid byte with U+FFFD so the stored text is always UTF-8.
      std::string out;
      std::size_t i = 0;
      while (i < source.text.size()) {
        // Looks for the shortest run of 1 to 4 bytes that is valid UTF-8, which is one character.
        // In the bytes 61 FF 62 no run starting at FF is valid, so the result is "a", U+FFFD, "b".
        std::size_t len = 1;
        for (; len <= 4 && i + len <= source.text.size(); ++len) {
          if (is_valid_utf8(std::string_view(source.text).substr(i, len))) break;
        }
        // True only if the loop stopped at a valid run; otherwise it ran past 4 bytes or past the
        // text's end.
        if (len <= 4 && i + len <= source.text.size()) {
          out.append(source.text, i, len);
          i += len;
        } else {
          out += "\xEF\xBF\xBD";
          ++i;
        }
      }
      return out;
    }
    case ManifestSource::Kind::Scoped: return source.text;
    case ManifestSource::Kind::NativeFile:
    case ManifestSource::Kind::NativeDirFile: return embedded_durable_locator(source.text);
  }
  return std::nullopt;
}

namespace {

// Reports the failure to the sink and returns the same code, so that the receiving side and the
// caller both learn of it.
Result<void, std::string> fail_task(const SourceEventSink& sink, const FileId& id, std::string code) {
  SourceEvent event;
  event.kind = SourceEvent::Kind::Failed;
  event.file_id = id;
  event.code = code;
  sink(std::move(event));  // a closed channel is ignored here
  return fail(std::move(code));
}

// Passes the buffer on with the chunk. False means that the sink takes no more events, and the
// task must then stop.
bool send_chunk(const SourceEventSink& sink, const FileId& id, Bytes bytes, std::uint64_t offset,
                const Digest& digest) {
  SourceEvent event;
  event.kind = SourceEvent::Kind::Chunk;
  event.bytes = std::move(bytes);
  event.offset = offset;
  event.digest = digest;
  event.file_id = id;
  return sink(std::move(event));
}

bool send_finished(const SourceEventSink& sink, const FileId& id, const Digest& digest, std::uint64_t size) {
  SourceEvent event;
  event.kind = SourceEvent::Kind::Finished;
  event.digest = digest;
  event.file_id = id;
  event.size = size;
  return sink(std::move(event));
}

// Without a pool the buffer is empty and grows when it is filled. With one, this may wait until a
// buffer is given back.
Bytes spare_buffer(ChunkBufferPool* buffers) { return buffers != nullptr ? buffers->take() : Bytes{}; }

}  // namespace

Result<void, std::string> stream_source_task(const ManifestItem& item, const SourceEventSink& sink,
                                             ChunkBufferPool* buffers) {
  const FileId& id = item.file_id;
  if (!item.source) return fail_task(sink, id, codes::kSessionDirectoryHasPayload);
  auto reader = open_source_reader(*item.source);
  if (!reader) return fail_task(sink, id, reader.error());
  // The manifest announced this size, so a file of another length is refused before any chunk is
  // sent.
  if (reader->size() != item.size) return fail_task(sink, id, codes::kFileSourceChanged);
  // The reader reads into the pool's buffers only, and its last one goes back however it ends.
  struct GiveBack {
    SourceReader* reader;
    ChunkBufferPool* buffers;
    ~GiveBack() {
      if (buffers && reader) buffers->give(exchange_chunk_buffer(*reader, kChunkSize, Bytes{}));
    }
  } give_back{&*reader, buffers};
  // Puts a pool buffer into the reader before its first read, which would otherwise allocate one
  // of its own.
  if (buffers) (void)exchange_chunk_buffer(*reader, 0, buffers->take());
  while (true) {
    auto chunk = read_source_chunk(*reader);
    if (!chunk) return fail_task(sink, id, file_error_code(chunk.error()));
    if (!chunk->has_value()) break;
    const SourceChunk& c = **chunk;
    // The filled buffer leaves with the event while the reader gets the next one. Offset and
    // digest are stored in the chunk itself, so they can still be used afterwards.
    Bytes bytes = exchange_chunk_buffer(*reader, c.bytes.size(), spare_buffer(buffers));
    if (!send_chunk(sink, id, std::move(bytes), c.offset, c.digest)) {
      return fail_task(sink, id, codes::kSessionSourceChannelClosed);
    }
  }
  std::uint64_t size = reader->size();
  if (buffers) buffers->give(exchange_chunk_buffer(*reader, kChunkSize, Bytes{}));
  // The buffer is back in the pool and the reader is about to be moved away, so the destructor of
  // give_back must not touch it again.
  give_back.reader = nullptr;
  // The file is checked for changes only now, after its chunks were sent; a change ends in a
  // Failed event instead of Finished.
  auto digest = finish_source_reader(std::move(reader).value());
  if (!digest) return fail_task(sink, id, file_error_code(digest.error()));
  if (!send_finished(sink, id, *digest, size)) return fail_task(sink, id, codes::kSessionSourceChannelClosed);
  return {};
}

Result<void, std::string> stream_source_ranges_task(const ManifestItem& item, const std::vector<ByteRange>& missing,
                                                    const SourceEventSink& sink, ChunkBufferPool* buffers) {
  const FileId& id = item.file_id;
  if (!item.source) return fail_task(sink, id, codes::kSessionFileSourceMissing);
  // Type, size and time are compared first, because they can reject a changed file without reading
  // it.
  auto metadata = read_source_metadata(*item.source);
  if (!metadata) return fail_task(sink, id, metadata.error());
  auto modified = modified_ms_of(metadata->modified);
  if (!modified) return fail_task(sink, id, codes::kFileSourceMetadata);
  auto size = current_source_size(*item.source);
  if (!size) return fail_task(sink, id, size.error());
  if (!metadata->is_regular || *size != item.size || *modified != item.modified_ms) {
    return fail_task(sink, id, codes::kFileSourceChanged);
  }
  // A resumed file is read whole first: it must still be the file the manifest describes.
  auto reader = open_source_reader(*item.source);
  if (!reader) return fail_task(sink, id, reader.error());
  if (auto read = read_source_to_end(*reader); !read) return fail_task(sink, id, file_error_code(read.error()));
  auto digest = finish_source_reader(std::move(reader).value());
  if (!digest) return fail_task(sink, id, file_error_code(digest.error()));
  if (!item.content_hash) return fail_task(sink, id, codes::kFileHashMissing);
  // Catches a file whose content differs although its size and time match the manifest.
  if (*digest != *item.content_hash) return fail_task(sink, id, codes::kFileSourceChanged);

  auto opened = open_source_descriptor(*item.source);
  if (!opened) return fail_task(sink, id, opened.error());
  UniqueFd fd(*opened);
  for (const ByteRange& range : missing) {
    // The descriptor is moved once for each range; the reads inside a range then follow one
    // another.
    if (::lseek(fd.get(), static_cast<off_t>(range.start), SEEK_SET) < 0) {
      return fail_task(sink, id, codes::kFileSourceSeek);
    }
    std::uint64_t offset = range.start;
    while (offset < range.end) {
      // Chunks are counted from the start of the range: with 4 MiB chunks, a range from 4 to 14
      // MiB is sent as 4, 4 and 2 MiB.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(range.end - offset, kChunkSize));
      Bytes buffer = spare_buffer(buffers);
      buffer.resize(n);
      if (!read_exact(fd.get(), buffer.data(), n)) return fail_task(sink, id, codes::kFileSourceRead);
      const Digest digest = blake3(buffer);
      if (!send_chunk(sink, id, std::move(buffer), offset, digest)) {
        return fail_task(sink, id, codes::kSessionSourceChannelClosed);
      }
      offset += n;
    }
  }
  // Digest and size are those of the whole file, not of the ranges just sent.
  if (!send_finished(sink, id, *digest, *size)) return fail_task(sink, id, codes::kSessionSourceChannelClosed);
  return {};
}

Result<std::string, std::string> read_text_source(const ManifestSource& source) {
  auto opened = open_source_descriptor(source);
  if (!opened) return fail(opened.error());
  UniqueFd fd(*opened);
  std::string text;
  // One byte more than allowed is requested, so a text that is too long can be told from one of
  // exactly the greatest length without reading all of it.
  text.resize(kMaxTextSourceBytes + 1);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(codes::kFileSourceRead));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  fd.reset();
  if (text.empty() || text.size() > kMaxTextSourceBytes || !is_valid_utf8(text)) {
    return fail(std::string(codes::kTextInvalidSource));
  }
  // A text without any visible character has an empty preview.
  return protocol::make_text_preview(text).value_or(std::string());
}

}  // namespace pelvane::core
