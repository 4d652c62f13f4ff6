// "peer.trust" as found on disk: any content, read with read_trust_store.
//
// Properties: an accepted store holds at most 256 entries, each id the digest of its key;
// its written form is within 64 KiB, reads back to the same entries, and is a fixed point
// of writing (reading and formatting it again gives the same text).

#include <cstdint>

#include "fuzz_support.hpp"
#include "pelvane/identity/trust_store.hpp"

using namespace pelvane;
using pelvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = fuzz::scratch_folder() / "peer.trust";
  static const auto copy_path = fuzz::scratch_folder() / "peer.trust.again";
  fuzz::write_file(path, ByteView(data, size), 0600);
  auto store = identity::read_trust_store(path);
  if (!store) return 0;

  require(store->entries.size() <= identity::kTrustStoreMaxEntries, "at most 256 entries");
  for (const auto& [id, entry] : store->entries) {
    require(id == identity::device_id_from_public_key(entry.public_key), "every id is its key's digest");
  }
  std::string text = identity::format_trust_store(*store);
  require(text.size() <= identity::kTrustFileMaxBytes, "the written store fits the size limit");
  fuzz::write_file(copy_path, as_bytes(text), 0600);
  auto again = identity::read_trust_store(copy_path);
  require(again.ok() && again->entries == store->entries, "the written store reads back");
  require(identity::format_trust_store(*again) == text, "writing is a fixed point");
  return 0;
}
