/*
 * Pins the observable behaviour of the transport library's errors, timeout settings, deadlines and
 * progress records. Error tests build values through the library's factories and compare the log
 * text, short reason, I/O kind and OS code that come back. Settings tests pass zero timeouts to
 * the connector and acceptor factories and read which field is named. Progress tests feed slices
 * with explicit millisecond times, so they need no real waiting, but each call depends on the
 * state left by the one before it.
 */
#include <cerrno>
#include <limits>

#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "pelvane/transport/codes.hpp"
#include "pelvane/transport/errors.hpp"
#include "pelvane/transport/progress.hpp"
#include "pelvane/transport/settings.hpp"

namespace pelvane::transport {
namespace {

// Wraps the offending length and the control frame limit in a protocol error. Neither number
// reaches the transport display text, which carries just the protocol code.
protocol::ProtocolError too_large(std::uint64_t length) {
  return protocol::ProtocolError{protocol::error::FrameTooLarge{length, kMaxControlFrameBytes}};
}

TEST(TransportErrors, DisplayTextsAndReasons) {
  struct Case {
    const char* name;
    TransportError error;
    const char* display;
    // Coarser than the display text: I/O failures give the kind name, handshake failures "tls" and
    // expiries "timeout", while the remaining rows give the bare error code without its values.
    const char* reason;
  };
  // The strings are exact, so a changed separator or key order fails here. Some(111) is the Linux
  // number for ECONNREFUSED. Timeouts are cut down to whole milliseconds: 1 s plus 500,000,000 ns
  // gives 1500, and 900,000 ns gives 0. The huge duration gives 18446744073709551615 * 1000 + 999,
  // which doesn't fit in 64 bits, so the conversion must not wrap.
  const Case cases[] = {
      {"refused connect", TransportError::io_failure(ops::tcp_connect, IoError::from_errno(ECONNREFUSED)),
       "transport.io; operation=tcp_connect; io_kind=ConnectionRefused; os_code=Some(111)", "ConnectionRefused"},
      {"engine io error", TransportError::io_failure(ops::read_control_prefix, IoError::engine(IoErrorKind::UnexpectedEof, "eof")),
       "transport.io; operation=read_control_prefix; io_kind=UnexpectedEof; os_code=None", "UnexpectedEof"},
      {"handshake", TransportError::tls_handshake(ops::tls_server_handshake, IoError::engine(IoErrorKind::InvalidData, "x")),
       "transport.tls_handshake; operation=tls_server_handshake; io_kind=InvalidData", "tls"},
      {"handshake expiry", TransportError::timed_out(ops::tls_client_handshake, Duration::from_secs(10)),
       "transport.timeout; operation=tls_client_handshake; timeout_ms=10000", "timeout"},
      {"one and a half seconds", TransportError::timed_out(ops::read_control, Duration{1, 500'000'000}),
       "transport.timeout; operation=read_control; timeout_ms=1500", "timeout"},
      {"below a millisecond", TransportError::timed_out(ops::read_control, Duration{0, 900'000}),
       "transport.timeout; operation=read_control; timeout_ms=0", "timeout"},
      {"huge duration", TransportError::timed_out(ops::close, Duration{18446744073709551615ull, 999'999'999}),
       "transport.timeout; operation=close; timeout_ms=18446744073709551615999", "timeout"},
      {"oversized frame", TransportError::protocol_failure(too_large(1048577)),
       "transport.protocol; protocol_code=protocol.frame_too_large", "transport.protocol"},
      {"data length", TransportError::data_length(0, kMaxPayloadChunkBytes),
       "transport.data_length; requested=0; maximum=16777216", "transport.data_length"},
      {"closed", TransportError::closed(), "transport.closed", "transport.closed"},
      {"invalid timeout", TransportError::invalid_timeout(fields::control_read_timeout),
       "transport.invalid_timeout", "transport.invalid_timeout"},
      {"invalid prefix", TransportError::invalid_prefix(), "transport.invalid_prefix", "transport.invalid_prefix"},
      {"rendezvous refused", TransportError::relay_rendezvous_rejected(),
       "transport.relay_rendezvous_rejected", "transport.relay_rendezvous_rejected"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(format_transport_error(row.error), row.display);
    EXPECT_EQ(transport_failure_reason(row.error), row.reason);
  }
}

TEST(TransportErrors, ClosedBeforeHandshake) {
  // Kind and text both match what the predicate is meant to recognise, so the checks below that
  // reuse this value differ only in the operation or the error wrapper.
  const auto eof = IoError::engine(IoErrorKind::UnexpectedEof, std::string(kPeerClosedBeforeHandshakeText));
  EXPECT_TRUE(is_closed_before_handshake(TransportError::io_failure(ops::tcp_peek_prefix, eof)));
  EXPECT_TRUE(is_closed_before_handshake(TransportError::tls_handshake(ops::tls_server_handshake, eof)));
  // The same end of file while reading a control prefix doesn't count: the operation matters as
  // well as the I/O error.
  EXPECT_FALSE(is_closed_before_handshake(TransportError::io_failure(ops::read_control_prefix, eof)));
  EXPECT_FALSE(is_closed_before_handshake(
      TransportError::io_failure(ops::tcp_peek_prefix, IoError::from_errno(ECONNRESET))));
  EXPECT_FALSE(is_closed_before_handshake(TransportError::timed_out(ops::tcp_peek_prefix, Duration::from_secs(10))));
}

TEST(TransportErrors, SystemErrorKinds) {
  struct Case { int error; IoErrorKind kind; };
  // ENOTSOCK stands for numbers without a kind of their own: they fall back to Uncategorized but
  // still keep their OS code.
  const Case cases[] = {{ECONNREFUSED, IoErrorKind::ConnectionRefused}, {ECONNRESET, IoErrorKind::ConnectionReset},
                        {ETIMEDOUT, IoErrorKind::TimedOut}, {EHOSTUNREACH, IoErrorKind::HostUnreachable},
                        {EADDRINUSE, IoErrorKind::AddrInUse}, {EPIPE, IoErrorKind::BrokenPipe},
                        {EINTR, IoErrorKind::Interrupted}, {EMFILE, IoErrorKind::TooManyOpenFiles},
                        {ENOTSOCK, IoErrorKind::Uncategorized}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.error);
    // The same number as a plain errno, a std system error and an asio socket error.
    for (const auto& error : {IoError::from_errno(row.error),
                              IoError::from_error_code(std::error_code(row.error, std::system_category())),
                              IoError::from_error_code(std::error_code(row.error, asio::error::get_system_category()))}) {
      EXPECT_EQ(error.kind, row.kind);
      EXPECT_EQ(error.os_code, row.error);
    }
  }
  EXPECT_EQ(IoError::from_error_code(asio::error::eof).kind, IoErrorKind::UnexpectedEof);
  // eof belongs to an asio category of its own, so its number is not an errno and must not be
  // reported as an OS code.
  EXPECT_FALSE(IoError::from_error_code(asio::error::eof).os_code.has_value());
  EXPECT_EQ(io_error_kind_name(IoErrorKind::Uncategorized), "Uncategorized");
  EXPECT_EQ(io_error_kind_name(IoErrorKind::NotFound), "NotFound");
}

TEST(TransportSettings, ZeroLimitsAreRefusedInOrder) {
  // Empty durations are zero. With both zero, the error names connect_timeout; once that is one
  // second, io_timeout is named instead, which shows the order of the checks.
  auto client = new_client_connector(TlsConfig(), "pelvane.local", {}, {});
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code(), "transport.invalid_timeout");
  EXPECT_EQ(client.error().field, "connect_timeout");
  client = new_client_connector(TlsConfig(), "pelvane.local", Duration::from_secs(1), {});
  EXPECT_EQ(client.error().field, "io_timeout");
  auto server = new_server_acceptor(TlsConfig(), {}, {});
  EXPECT_EQ(server.error().field, "handshake_timeout");
  server = new_server_acceptor(TlsConfig(), Duration::from_secs(1), {});
  EXPECT_EQ(server.error().field, "io_timeout");
}

TEST(TransportDeadline, UnrepresentableDeadlineMeansNoLimit) {
  // Adding this many seconds to the current time would overflow the clock, so the result is empty
  // rather than a wrapped deadline in the past.
  EXPECT_FALSE(deadline_after(Duration{18446744073709551615ull, 0}).has_value());
  EXPECT_TRUE(deadline_after(Duration::from_secs(120)).has_value());
}

TEST(TransportProgress, ResumedSendPublishesEvery125MsOrAtTarget) {
  // Trace of sent: 0 + 100 is raised to 400, then 500 at 100 ms, then 600 at 125 ms. With
  // acknowledged set to 1000, the last slice lifts 610 to the target and publishes just 1 ms after
  // the previous publication.
  ResumeProgressRecord record{/*target=*/1000, /*acknowledged=*/400, /*sent=*/0, std::nullopt};
  EXPECT_TRUE(record.on_slice(100, 0));   // first publication always
  EXPECT_EQ(record.sent, 400u);           // never below the acknowledged count
  EXPECT_FALSE(record.on_slice(100, 100));
  EXPECT_EQ(record.sent, 500u);
  EXPECT_TRUE(record.on_slice(100, 125));
  record.acknowledged = 1000;
  EXPECT_TRUE(record.on_slice(10, 126));  // at the target every slice publishes
}

TEST(TransportProgress, ReceivePublishesAndDetails) {
  ReceiveProgressRecord record;
  // Five below the maximum, so a slice of 10 must saturate instead of wrapping to a small count.
  record.received = std::numeric_limits<std::uint64_t>::max() - 5;
  auto due = record.on_slice(10, 1000, /*details_watched=*/true);
  EXPECT_EQ(record.received, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(due.publish);
  EXPECT_TRUE(due.details);
  // 130 ms after the first publication is enough to publish again but not to refresh the details,
  // which follow a slower pace.
  due = record.on_slice(10, 1130, true);
  EXPECT_TRUE(due.publish);
  EXPECT_FALSE(due.details);
  // Only 120 ms have passed since the publication at 1130, so nothing is due; the gap counts from
  // the last publication, not from the first at 1000.
  due = record.on_slice(10, 1250, false);
  EXPECT_FALSE(due.publish);
  EXPECT_FALSE(due.details);
}

}  // namespace
}  // namespace pelvane::transport
