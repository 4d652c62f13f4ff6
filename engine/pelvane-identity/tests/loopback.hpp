#pragma once
// A blocking OpenSSL client and server over a socketpair, for handshake tests.

#include <functional>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "pelvane/base/bytes.hpp"

namespace pelvane::identity::testing {

struct TlsSide {
  bool handshake_ok = false;
  bool exchange_ok = false;  // wrote one byte and read the peer's byte after the handshake
  int version = 0;           // negotiated protocol version
  std::optional<Bytes> peer_certificate;
};

struct TlsRun {
  TlsSide client;
  TlsSide server;
};

// Handshakes a client SSL of client_ctx with a server SSL of server_ctx (the server on its own
// thread), then exchanges one byte each way: a TLS 1.3 client learns of the server's refusal
// of its certificate only when it reads. tune_client adjusts the client SSL before connecting.
TlsRun run_tls(SSL_CTX* client_ctx, SSL_CTX* server_ctx, const std::function<void(SSL*)>& tune_client = {});

}  // namespace pelvane::identity::testing
