/*
 * Wraps an OpenSSL context in a shared holder and builds the client and server endpoint objects
 * around it. A context enters through from_ssl_ctx and comes back out as a borrowed pointer
 * through native, which is null for an empty config. The two factories do no I/O: they refuse a
 * zero time-out by field name, then move their arguments on.
 */
#include "pelvane/transport/settings.hpp"

#include <openssl/ssl.h>

#include "pelvane/transport/codes.hpp"
#include "tls_config_impl.hpp"

namespace pelvane::transport {

TlsConfig::TlsConfig() = default;

TlsConfig TlsConfig::from_ssl_ctx(ssl_ctx_st* ctx) {
  TlsConfig config;
  if (ctx == nullptr) return config;
  // The caller keeps its own reference and still has to free it.
  SSL_CTX_up_ref(ctx);
  // The impl takes over the new reference and frees it when the last copy goes.
  config.m_impl = std::make_shared<Impl>(ctx);
  return config;
}

ssl_ctx_st* TlsConfig::native() const {
  return m_impl ? m_impl->context.get() : nullptr;
}

TransportResult<ClientConnector> new_client_connector(TlsConfig tls_config, std::string server_name,
                                                      Duration connect_timeout, Duration io_timeout) {
  // When both limits are zero, the error names connect_timeout, because it is checked first.
  if (connect_timeout.is_zero()) return fail(TransportError::invalid_timeout(fields::connect_timeout));
  if (io_timeout.is_zero()) return fail(TransportError::invalid_timeout(fields::io_timeout));
  return ClientConnector{std::move(tls_config), std::move(server_name), connect_timeout, io_timeout};
}

TransportResult<ServerAcceptor> new_server_acceptor(TlsConfig tls_config, Duration handshake_timeout,
                                                    Duration io_timeout) {
  if (handshake_timeout.is_zero()) {
    return fail(TransportError::invalid_timeout(fields::handshake_timeout));
  }
  if (io_timeout.is_zero()) return fail(TransportError::invalid_timeout(fields::io_timeout));
  return ServerAcceptor{std::move(tls_config), handshake_timeout, io_timeout};
}

}  // namespace pelvane::transport
