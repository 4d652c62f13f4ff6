// The PKCS#8 DER reader and writer of Ed25519 keys, on any bytes.
//
// Properties: a document the reader accepts carries a 32-byte seed (and, in version 2, a
// public key); the writer's version 2 document of that seed and key reads back to the same
// values; the identity built from the document succeeds exactly when its public key (if
// any) belongs to the seed, and then derives that key.

#include <cstdint>

#include "fuzz_support.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/pkcs8/ed25519.hpp"

using namespace pelvane;
using pelvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView document(data, size);
  auto parsed = pkcs8::parse_ed25519(document);
  auto built = identity::identity_from_pkcs8(document);
  if (!parsed) {
    require(!built.ok(), "an unreadable document builds no identity");
    return 0;
  }
  if (built) {
    if (parsed->public_key) require(*parsed->public_key == built->public_key(), "a version 2 key is the seed's");
    require(built->device_id() == identity::device_id_from_public_key(built->public_key()), "the device id is the key's digest");
    Bytes v2 = [&] { auto d = pkcs8::encode_ed25519_v2(parsed->seed, built->public_key()); return Bytes(d.begin(), d.end()); }();
    auto reread = pkcs8::parse_ed25519(v2);
    require(reread && reread->seed == parsed->seed && reread->public_key == built->public_key(),
            "the written version 2 document reads back");
    if (parsed->public_key && document.size() == v2.size()) {
      require(std::equal(v2.begin(), v2.end(), document.begin()), "the canonical version 2 layout is the writer's");
    }
  } else {
    require(parsed->public_key.has_value(), "only a version 2 document whose key is not the seed's is refused");
  }
  return 0;
}
