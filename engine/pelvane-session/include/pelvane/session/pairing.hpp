#pragma once
// Pairing: an authenticated connection that ends right after AuthDecision proves a device added
// by address or connect link (or re-checks a saved one) before it is saved; an inbound peer
// that does the same, or starts a transfer, is saved the other way round. Nothing is written
// to the trust store or the devices table.

#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include <asio/awaitable.hpp>

#include "pelvane/context/code_failure.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/transport/socket_address.hpp"

namespace pelvane::ffi {

class Engine;

// Who answered a successful pairing.
struct PairedPeer {
  DeviceIdBytes device_id{};
  transport::SocketAddress address;  // the candidate that won, port included
};

// Starts run_pair_handshake as a detached task on the session runtime; without a runtime
// nothing happens.
void spawn_pair_handshake(const std::shared_ptr<Engine>& engine, std::string target_id, PeerRoute target);

// One reconnect handshake per item on the session runtime (each on its own strand); blocks the
// calling thread, which must not be a runtime thread, until all have finished. Without a
// runtime nothing runs.
void run_probe_reconnects(const std::shared_ptr<Engine>& engine,
                          std::vector<std::pair<std::string, PeerRoute>> batch);

// pair_handshake, then "PAIR handshake_failed target_id={} code={}" on failure.
asio::awaitable<void> run_pair_handshake(std::shared_ptr<Engine> engine, std::string target_id,
                                         PeerRoute target);
// The same with the reconnect flag and "PAIR reconnect_handshake_failed target_id={} code={}".
asio::awaitable<void> run_pair_reconnect_handshake(std::shared_ptr<Engine> engine, std::string target_id,
                                                   PeerRoute target);
// The logging body of both tasks; the devtool runs it directly to print the outcome.
asio::awaitable<CodeResult<PairedPeer>> run_logged_pair_handshake(Engine& engine,
                                                                  const std::string& target_id,
                                                                  const PeerRoute& target, bool reconnect);

// Races the target's candidates, authenticates the winner against its expected peer without
// recording trust, closes the connection and saves the device (origin added, or keep_stored
// on a reconnect). A reconnect that finds another device at the address forgets that address.
asio::awaitable<CodeResult<PairedPeer>> pair_handshake(Engine& engine, const std::string& target_id,
                                                       const PeerRoute& target, bool reconnect);

// Saves an inbound peer that announced a listening port at (its IP, that port), origin
// reverse, under its qr fallback id. Nothing for a relayed connection or without a port.
void remember_qr_peer(Engine& engine, bool relayed, const transport::SocketAddress& remote,
                      const AuthenticatedPeer& peer);

}  // namespace pelvane::ffi
