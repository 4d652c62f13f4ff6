// "device.identity" as found on disk: any content, read with read_identity_file.
//
// Properties: a file is accepted only when it starts with the header line and the rest is
// a document identity_from_pkcs8 accepts, and then yields the same key; the device id is
// the key's digest; an accepted file is never longer than the 512-byte limit.

#include <algorithm>
#include <cstdint>

#include "fuzz_support.hpp"
#include "pelvane/identity/device_identity.hpp"

using namespace pelvane;
using pelvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = fuzz::scratch_folder() / "device.identity";
  ByteView content(data, size);
  fuzz::write_file(path, content, 0600);
  auto read = identity::read_identity_file(path);
  if (!read) return 0;

  const ByteView header = as_bytes(identity::kIdentityHeader);
  require(size <= identity::kIdentityFileMaxBytes, "an accepted file is within the size limit");
  require(size > header.size() && std::equal(header.begin(), header.end(), content.begin()),
          "an accepted file starts with the header line");
  auto document = content.subspan(header.size());
  auto direct = identity::identity_from_pkcs8(document);
  require(direct.ok() && direct->public_key() == read->public_key(), "the file's key is its document's key");
  require(read->device_id() == identity::device_id_from_public_key(read->public_key()), "the device id is the key's digest");
  ByteView kept = read->pkcs8_document();
  require(std::equal(kept.begin(), kept.end(), document.begin(), document.end()), "the document is kept as stored");
  return 0;
}
