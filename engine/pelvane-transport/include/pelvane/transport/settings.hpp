#pragma once
// Connection settings: the shared TLS configuration handle and the outgoing and inbound
// settings records.

#include <memory>
#include <string>

#include "pelvane/transport/duration.hpp"
#include "pelvane/transport/errors.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace pelvane::transport {

// A shared, immutable TLS configuration (client or server side). Copies share one context.
class TlsConfig {
 public:
  TlsConfig();
  // Takes a new reference to ctx (SSL_CTX_up_ref); the caller keeps its own. The context
  // must already hold the certificate, key, versions and verifier.
  static TlsConfig from_ssl_ctx(ssl_ctx_st* ctx);

  bool valid() const { return m_impl != nullptr; }
  ssl_ctx_st* native() const;

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return m_impl; }

 private:
  std::shared_ptr<Impl> m_impl;
};

struct ClientConnector {
  TlsConfig tls_config;
  std::string server_name;
  Duration connect_timeout;
  Duration io_timeout;
};

struct ServerAcceptor {
  TlsConfig tls_config;
  Duration handshake_timeout;
  Duration io_timeout;
};

// Refuses a zero connect_timeout, then a zero io_timeout, with InvalidTimeout.
TransportResult<ClientConnector> new_client_connector(TlsConfig tls_config, std::string server_name,
                                                      Duration connect_timeout, Duration io_timeout);

// Refuses a zero handshake_timeout, then a zero io_timeout, with InvalidTimeout.
TransportResult<ServerAcceptor> new_server_acceptor(TlsConfig tls_config, Duration handshake_timeout,
                                                    Duration io_timeout);

// Values of this system's peer connections.
inline constexpr std::string_view kPeerServerName = "pelvane.local";
inline constexpr Duration kPeerConnectTimeout = Duration::from_secs(10);
inline constexpr Duration kPeerIoTimeout = Duration::from_secs(120);
inline constexpr Duration kListenerHandshakeTimeout = Duration::from_secs(10);
inline constexpr Duration kListenerIoTimeout = Duration::from_secs(120);

}  // namespace pelvane::transport
