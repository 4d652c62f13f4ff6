// Raw chunk payload after a ChunkHeader frame: 256 KiB slices under one deadline per chunk.

#include <algorithm>

#include <asio/error.hpp>

#include "connection_core.hpp"
#include "pelvane/protocol/frame.hpp"
#include "pelvane/transport/codes.hpp"
#include "watchdog.hpp"

namespace pelvane::transport {
namespace {

// Shared precondition of the chunk functions: the connection is open and the length lies between 1
// and kMaxPayloadChunkBytes. An empty chunk is an error, not a no-op.
TransportResult<void> check_chunk(const SecureConnection& connection, std::uint64_t length) {
  if (connection.closed()) return fail(TransportError::closed());
  if (length == 0 || length > kMaxPayloadChunkBytes) {
    return fail(TransportError::data_length(length, kMaxPayloadChunkBytes));
  }
  return {};
}

}  // namespace

// Writes the chunk slice by slice, with one watchdog over the whole chunk, so early slow slices
// use up time for later ones. A 600 KiB chunk goes out as 256, 256 and 88 KiB. A failure can leave
// part of the chunk sent.
asio::awaitable<TransportResult<void>> write_payload_chunk(SecureConnection& connection,
                                                           ByteView chunk, const ProgressHook& hook) {
  if (auto checked = check_chunk(connection, chunk.size()); !checked) co_return checked;
  auto& core = connection.core();
  const Duration limit = connection.io_timeout();
  detail::Watchdog watchdog(core.executor(), deadline_after(limit));
  for (std::size_t offset = 0; offset < chunk.size();) {
    const std::size_t slice = std::min(kPayloadSliceBytes, chunk.size() - offset);
    // Each slice is encrypted straight from the caller's buffer and leaves in one write.
    if (auto ec = co_await core.write_all(chunk.subspan(offset, slice), watchdog)) {
      if (watchdog.fired()) co_return fail(TransportError::timed_out(ops::write_data, limit));
      co_return fail(TransportError::io_failure(ops::write_data, IoError::from_error_code(ec)));
    }
    offset += slice;
    // Runs after the slice was written, so the sizes reported add up to the bytes completed so
    // far.
    if (hook) hook(slice);
  }
  co_return TransportResult<void>{};
}

// Joins the leading frame, the payload and the trailing frames into one buffer and sends it as a
// single write. Everything is encoded before sending, so an encoding failure puts nothing on the
// wire.
asio::awaitable<TransportResult<void>> write_framed_chunk(SecureConnection& connection, const protocol::Envelope& before,
                                                          ByteView chunk, std::span<const protocol::Envelope> after,
                                                          const ProgressHook& hook) {
  if (auto checked = check_chunk(connection, chunk.size()); !checked) co_return checked;
  // The payload is copied here, unlike in write_payload_chunk, so a tighter size cap applies.
  if (chunk.size() > kCoalescedChunkBytes) co_return fail(TransportError::data_length(chunk.size(), kCoalescedChunkBytes));
  Bytes stream;
  if (auto encoded = detail::append_frames(stream, std::span(&before, 1)); !encoded) co_return encoded;
  stream.insert(stream.end(), chunk.begin(), chunk.end());
  if (auto encoded = detail::append_frames(stream, after); !encoded) co_return encoded;
  auto written = co_await detail::write_stream(connection.core(), connection.io_timeout(), stream, ops::write_data);
  if (!written) co_return written;
  // Progress arrives as one call for the whole chunk, after the trailing frames have been written
  // too.
  if (hook) hook(chunk.size());
  co_return TransportResult<void>{};
}

// Fills destination with exactly length bytes. After a failure it keeps its full size but only the
// slices before the error are complete, so its contents must not be used.
asio::awaitable<TransportResult<void>> read_payload_chunk(SecureConnection& connection,
                                                          Bytes& destination, std::uint64_t length,
                                                          const ProgressHook& hook) {
  if (auto checked = check_chunk(connection, length); !checked) co_return checked;
  // Comes after check_chunk, which bounds the allocation.
  destination.resize(length);
  auto& core = connection.core();
  const Duration limit = connection.io_timeout();
  detail::Watchdog watchdog(core.executor(), deadline_after(limit));
  for (std::size_t offset = 0; offset < length;) {
    const std::size_t slice = std::min<std::size_t>(kPayloadSliceBytes, length - offset);
    // Stops a chunk whose deadline has passed at the next slice boundary, even if the reads
    // themselves keep succeeding.
    if (watchdog.fired()) co_return fail(TransportError::timed_out(ops::read_data, limit));
    if (auto ec = co_await core.read_exact(std::span(destination).subspan(offset, slice), watchdog)) {
      if (watchdog.fired()) co_return fail(TransportError::timed_out(ops::read_data, limit));
      co_return fail(TransportError::io_failure(ops::read_data, detail::read_error(ec)));
    }
    offset += slice;
    if (hook) hook(slice);
  }
  co_return TransportResult<void>{};
}

// Reads and drops incoming data until the limit is reached, the peer ends the stream or a read
// returns nothing, then returns the byte count. The limit is tested between reads, so the count
// can exceed it: with a limit of 300 KiB, two full 256 KiB reads return 512 KiB.
asio::awaitable<TransportResult<std::uint64_t>> discard_inbound_bytes(SecureConnection& connection,
                                                                      std::uint64_t limit,
                                                                      Duration limit_time) {
  if (connection.closed()) co_return fail(TransportError::closed());
  if (limit_time.is_zero()) co_return fail(TransportError::invalid_timeout(fields::discard_timeout));
  auto& core = connection.core();
  Bytes scratch(kPayloadSliceBytes, 0);
  detail::Watchdog watchdog(core.executor(), deadline_after(limit_time));
  std::uint64_t count = 0;
  while (count < limit) {
    if (watchdog.fired()) co_return fail(TransportError::timed_out(ops::discard_inbound, limit_time));
    auto [ec, n] = co_await core.read_some(scratch, watchdog);
    // Added before the error is examined, so bytes that arrive together with the end of the stream
    // still count.
    count += n;
    // End of stream is a normal finish here and yields the count, not an error.
    if (ec == asio::error::eof) break;
    if (ec) {
      if (watchdog.fired()) co_return fail(TransportError::timed_out(ops::discard_inbound, limit_time));
      co_return fail(TransportError::io_failure(ops::discard_inbound, IoError::from_error_code(ec)));
    }
    if (n == 0) break;
  }
  co_return count;
}

}  // namespace pelvane::transport
