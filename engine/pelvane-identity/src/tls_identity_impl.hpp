#pragma once

#include "openssl_handles.hpp"
#include "pelvane/identity/tls.hpp"

namespace pelvane::identity {

struct TlsIdentity::Impl {
  Bytes certificate;
  Bytes private_key;  // secret: wiped on destruction
  Digest digest{};
  detail::EvpPkeyPtr key;
  detail::X509Ptr cert;

  ~Impl();
};

}  // namespace pelvane::identity
