#pragma once
// One registration with a relay, shared by the relay client task and joining: race the
// candidates, authenticate, check "relay-v1", send RelayRegister and read the answer.

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "pelvane/context/routes.hpp"
#include "pelvane/relay/client.hpp"

namespace pelvane::ffi {

// Stage word ("tls", "tcp", "auth", "register") and engine code of a failed attempt.
struct RelayAttemptFailure {
  std::string stage;
  std::string code;
};

asio::awaitable<Result<RelayRegistration, RelayAttemptFailure>> register_with_relay(
    Engine& engine, std::vector<transport::SocketAddress> candidates, ExpectedPeer expected,
    std::optional<std::string> join_code, std::chrono::milliseconds ack_wait);

}  // namespace pelvane::ffi
