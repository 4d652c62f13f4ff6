/*
 * Owns one reference to an OpenSSL context and gives it back through SSL_CTX_free.
 */
#pragma once

#include <memory>

#include <openssl/ssl.h>

#include "pelvane/transport/settings.hpp"

namespace pelvane::transport {

struct TlsConfig::Impl {
  explicit Impl(ssl_ctx_st* ctx) : context(ctx) {}
  struct Free {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  std::unique_ptr<SSL_CTX, Free> context;
};

}  // namespace pelvane::transport
