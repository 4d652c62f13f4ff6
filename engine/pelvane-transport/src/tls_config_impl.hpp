#pragma once

#include <asio/ssl/context.hpp>

#include "pelvane/transport/settings.hpp"

namespace pelvane::transport {

struct TlsConfig::Impl {
  explicit Impl(ssl_ctx_st* ctx) : context(ctx) {}
  asio::ssl::context context;
};

}  // namespace pelvane::transport
