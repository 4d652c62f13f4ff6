#pragma once

#include "openssl_handles.hpp"
#include "pelvane/identity/device_identity.hpp"

namespace pelvane::identity {

struct DeviceIdentity::Impl {
  Bytes document;  // secret: wiped on destruction
  PublicKey public_key{};
  DeviceId device_id{};
  detail::EvpPkeyPtr key;

  ~Impl();
};

}  // namespace pelvane::identity
