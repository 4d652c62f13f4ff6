// Control frames: a 4-byte big-endian length and one Envelope, read into one allocation
// sized from the prefix after the 1 MiB check.

#include <cstring>

#include "connection_core.hpp"
#include "pelvane/protocol/frame.hpp"
#include "pelvane/transport/codes.hpp"
#include "watchdog.hpp"

namespace pelvane::transport {
namespace detail {

// Appends the encoded envelopes in order. On an encoding failure the stream may already hold
// earlier frames, so callers must drop it instead of sending it.
TransportResult<void> append_frames(Bytes& stream, std::span<const protocol::Envelope> envelopes) {
  for (const auto& envelope : envelopes) {
    auto frame = protocol::encode_frame(envelope);
    if (!frame) return fail(TransportError::protocol_failure(std::move(frame).error()));
    // Taking over the first frame's buffer avoids a copy; later frames are appended behind it.
    if (stream.empty()) {
      stream = std::move(frame).value();
    } else {
      stream.insert(stream.end(), frame->begin(), frame->end());
    }
  }
  return {};
}

// Sends the whole buffer under one deadline, however many frames it holds. The operation name is
// used only to label a failure, which lets control frames and coalesced payload share this path.
asio::awaitable<TransportResult<void>> write_stream(ConnectionCore& core, Duration io_timeout, ByteView stream,
                                                    std::string_view operation) {
  Watchdog watchdog(core.executor(), deadline_after(io_timeout));
  if (auto ec = co_await core.write_all(stream, watchdog)) {
    // Checked before the error code is looked at, so a write that fails after the deadline is
    // reported as a timeout and not as whatever I/O error it ended with.
    if (watchdog.fired()) co_return fail(TransportError::timed_out(operation, io_timeout));
    co_return fail(TransportError::io_failure(operation, IoError::from_error_code(ec)));
  }
  co_return TransportResult<void>{};
}

// Views the single envelope as a span of one. The reference must stay valid until the coroutine
// finishes.
asio::awaitable<TransportResult<void>> write_frame(ConnectionCore& core, bool closed,
                                                   Duration io_timeout,
                                                   const protocol::Envelope& envelope) {
  co_return co_await write_frames(core, closed, io_timeout, std::span(&envelope, 1));
}

// Encodes all envelopes before the first byte is written, so an envelope that cannot be encoded
// leaves the connection untouched.
asio::awaitable<TransportResult<void>> write_frames(ConnectionCore& core, bool closed, Duration io_timeout,
                                                    std::span<const protocol::Envelope> envelopes) {
  if (closed) co_return fail(TransportError::closed());
  Bytes stream;
  if (auto encoded = append_frames(stream, envelopes); !encoded) co_return encoded;
  co_return co_await write_stream(core, io_timeout, stream, ops::write_control);
}

// Reads one frame in two steps, prefix then body, with a single watchdog over both. A slow prefix
// therefore leaves less time for the body. A zero limit is rejected up front as an invalid
// timeout.
asio::awaitable<TransportResult<protocol::Envelope>> read_frame(ConnectionCore& core, bool closed,
                                                                Duration limit) {
  if (closed) co_return fail(TransportError::closed());
  if (limit.is_zero()) co_return fail(TransportError::invalid_timeout(fields::control_read_timeout));
  Watchdog watchdog(core.executor(), deadline_after(limit));

  std::array<std::uint8_t, protocol::kFramePrefixLength> prefix{};
  if (auto ec = co_await core.read_exact(prefix, watchdog)) {
    if (watchdog.fired()) co_return fail(TransportError::timed_out(ops::read_control, limit));
    // Prefix and body failures carry different operation names, so the error shows whether the
    // stream broke before or inside a frame.
    co_return fail(TransportError::io_failure(ops::read_control_prefix, read_error(ec)));
  }
  const std::uint64_t length = protocol::read_frame_prefix(prefix);
  // The length comes from the peer and a 4-byte prefix can claim almost 4 GiB, so it must be
  // checked before it sizes the allocation.
  if (length > kMaxControlFrameBytes) {
    co_return fail(TransportError::protocol_failure(
        protocol::ProtocolError{protocol::error::FrameTooLarge{length, kMaxControlFrameBytes}}));
  }
  // decode_frame receives prefix and body together, so the prefix is copied back to the front. A
  // length of 300 gives 304 bytes, with the body read in from offset 4.
  Bytes frame(protocol::kFramePrefixLength + length);
  std::memcpy(frame.data(), prefix.data(), prefix.size());
  // An empty body needs no read; the prefix alone goes to decode_frame, which decides whether it
  // is acceptable.
  if (length > 0) {
    // Catches a deadline that passed after the prefix arrived, before another read is started.
    if (watchdog.fired()) co_return fail(TransportError::timed_out(ops::read_control, limit));
    if (auto ec = co_await core.read_exact(std::span(frame).subspan(prefix.size()), watchdog)) {
      if (watchdog.fired()) co_return fail(TransportError::timed_out(ops::read_control, limit));
      co_return fail(TransportError::io_failure(ops::read_control_body, read_error(ec)));
    }
  }
  auto envelope = protocol::decode_frame(frame);
  if (!envelope) co_return fail(TransportError::protocol_failure(std::move(envelope).error()));
  co_return std::move(envelope).value();
}

}  // namespace detail

asio::awaitable<TransportResult<void>> write_control_frame(SecureConnection& connection,
                                                           const protocol::Envelope& envelope) {
  co_return co_await detail::write_frame(connection.core(), connection.closed(),
                                         connection.io_timeout(), envelope);
}

asio::awaitable<TransportResult<void>> write_control_frames(SecureConnection& connection,
                                                            std::span<const protocol::Envelope> envelopes) {
  co_return co_await detail::write_frames(connection.core(), connection.closed(), connection.io_timeout(),
                                          envelopes);
}

// Uses the connection's I/O timeout as the read limit, so a zero I/O timeout fails here as an
// invalid control read timeout.
asio::awaitable<TransportResult<protocol::Envelope>> read_control_frame(SecureConnection& connection) {
  co_return co_await read_control_frame_timeout(connection, connection.io_timeout());
}

asio::awaitable<TransportResult<protocol::Envelope>> read_control_frame_timeout(
    SecureConnection& connection, Duration limit) {
  co_return co_await detail::read_frame(connection.core(), connection.closed(), limit);
}

// Same framing and deadline rules as write_control_frame, but driven by the writer's own core,
// closed flag and I/O timeout.
asio::awaitable<TransportResult<void>> write_control_on_writer(SecureConnectionWriter& writer,
                                                               const protocol::Envelope& envelope) {
  co_return co_await detail::write_frame(writer.core(), writer.closed(), writer.io_timeout(),
                                         envelope);
}

// Takes an explicit limit, as read_control_frame_timeout does; the reader's own settings supply no
// default here.
asio::awaitable<TransportResult<protocol::Envelope>> read_control_on_reader(
    SecureConnectionReader& reader, Duration limit) {
  co_return co_await detail::read_frame(reader.core(), reader.closed(), limit);
}

}  // namespace pelvane::transport
