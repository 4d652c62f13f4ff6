#pragma once
// The race of a peer's direct candidates: groups of consecutive candidates of one address
// scope start together, the next group 250 ms later or at once when an attempt fails, at most
// 8 candidates are tried, and the first TLS connection wins. The others are aborted.
//
// Runs on the caller's strand; every attempt is a task on the same strand. Dropping the race
// (cancelling the awaiting coroutine) aborts its attempts.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "pelvane/context/routes.hpp"
#include "pelvane/discovery/coordinator.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/transport/connection.hpp"

namespace pelvane::ffi {

inline constexpr std::size_t kMaxRacedCandidates = 8;
inline constexpr std::chrono::milliseconds kGroupStagger{250};

// Groups are cut by discovery's address scope classes (0 private IPv4 ... 5 link-local IPv4).
using discovery::classify_address_scope;

// The failure of a race: code and stage to act on, a message for the user, one short cause
// per failed candidate ("c1=ConnectionRefused,c2=timeout"; "none"), and the two flags that
// tell a refusing or silent route from a broken one.
struct ConnectFailure {
  EngineFailure failure;
  std::string causes = "none";
  bool route_refused = false;  // no TLS failure, and a refusal or every connect timed out
  bool all_timed_out = false;  // some candidate raced and every one timed out in its connect
};

// One attempt: TCP connect within connect_timeout ("tcp_connect"), then the TLS client
// handshake within its own connect_timeout. Returns the index with its outcome.
asio::awaitable<std::pair<std::size_t, transport::TransportResult<transport::SecureConnection>>>
try_connection_candidate(std::size_t index, ConnectionCandidate candidate, transport::ClientConnector connector);

// Failures: "transport.tls_handshake" (stage "tls_handshake") when any handshake failed,
// else "connection.peer_unreachable" (stage "connection").
asio::awaitable<Result<transport::SecureConnection, ConnectFailure>> race_connection_candidates(
    transport::ClientConnector connector, std::vector<ConnectionCandidate> candidates);

}  // namespace pelvane::ffi
