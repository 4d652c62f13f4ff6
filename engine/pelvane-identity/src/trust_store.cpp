/*
 * Keeps the list of verified and blocked devices, in memory and in a small text file. The file has
 * a fixed header line, then one record per line: state word, device id in hex, public key in hex.
 * Reading is strict, and one bad record fails the whole load rather than dropping a device
 * unnoticed. Changes go through trust_store_set and trust_store_remove, which edit the entries and
 * then rewrite the entire file through write_private_file. The query functions look only at
 * memory.
 */
#include "pelvane/identity/trust_store.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "file_reader.hpp"
#include "pelvane/base/utf8.hpp"
#include "pelvane/identity/private_file.hpp"

namespace pelvane::identity {

namespace {

constexpr std::string_view kVerifiedWord = "verified";
constexpr std::string_view kBlockedWord = "blocked";

IdentityError invalid(std::string_view reason) { return IdentityError::invalid_trust_store(reason); }

// Splits at every single blank: two blanks in a row give an empty field.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t blank = line.find(' ', start);
    if (blank == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
}

// Adds one record to the store, or fails without adding it. Fields are checked from left to right,
// so the reason names the first one that is missing or malformed.
Result<void, IdentityError> parse_record(std::string_view line, TrustStore& store) {
  if (store.entries.size() >= kTrustStoreMaxEntries) {
    return fail(IdentityError::of_kind(IdentityErrorKind::trust_store_full));
  }
  auto fields = split_fields(line);
  TrustEntry entry;
  if (fields[0] == kVerifiedWord) {
    entry.state = TrustState::verified;
  } else if (fields[0] == kBlockedWord) {
    entry.state = TrustState::blocked;
  } else {
    return fail(invalid(reasons::record_state_invalid));
  }
  if (fields.size() < 2) return fail(invalid(reasons::record_device_id_missing));
  auto device_id = hex_decode(fields[1]);
  if (!device_id) return fail(std::move(device_id).error());
  if (fields.size() < 3) return fail(invalid(reasons::record_public_key_missing));
  auto public_key = hex_decode(fields[2]);
  if (!public_key) return fail(std::move(public_key).error());
  entry.public_key = *public_key;
  // The id must be the one derived from the key, so an edited id or key is refused. A fourth field
  // is refused with the same reason, even the empty one left by a trailing blank.
  if (fields.size() > 3 || device_id_from_public_key(entry.public_key) != *device_id) {
    return fail(invalid(reasons::record_identity_mismatch));
  }
  // emplace leaves an existing entry untouched and reports false, so a repeated device is an error
  // and neither line silently wins.
  if (!store.entries.emplace(*device_id, entry).second) {
    return fail(invalid(reasons::record_identity_duplicated));
  }
  return {};
}

}  // namespace

IdentityResult<TrustStore> read_trust_store(const std::filesystem::path& path) {
  TrustStore store;
  store.path = path;
  // O_NONBLOCK: a FIFO planted at the path reads as empty instead of hanging start-up.
  detail::FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // A missing file is the normal first start: the result is an empty store that remembers its
    // path for later writes. Other open errors are reported, so an unreadable list is not mistaken
    // for an empty one.
    if (errno == ENOENT) return store;
    return fail(IdentityError::storage_errno(labels::open_trust, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(IdentityError::storage_errno(labels::stat_trust, errno));
  // Refuses an oversized file before reading it. The size is tested again on the bytes read, since
  // the file can grow in between.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kTrustFileMaxBytes) {
    return fail(invalid(reasons::trust_too_large));
  }
  auto content = detail::read_bounded(fd.get(), kTrustFileMaxBytes);
  if (!content) return fail(IdentityError::storage_errno(labels::read_trust, errno));
  if (content->size() > kTrustFileMaxBytes) return fail(invalid(reasons::trust_too_large));
  const std::string_view text = as_text(*content);
  if (!is_valid_utf8(text)) return fail(IdentityError::storage_errno(labels::read_trust, EILSEQ));

  bool header_seen = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack a newline; substr then takes the rest of the text. Dropping one
    // carriage return lets files with CRLF endings load.
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!header_seen) {
      // The first line must be the header, so a blank line before it is an error; blank lines
      // after it are skipped.
      if (line != kTrustHeader) return fail(invalid(reasons::trust_header_unknown));
      header_seen = true;
      continue;
    }
    if (line.empty()) continue;
    auto parsed = parse_record(line, store);
    if (!parsed) return fail(std::move(parsed).error());
  }
  // An empty file has no first line.
  if (!header_seen) return fail(invalid(reasons::trust_header_unknown));
  return store;
}

// Writes the form that read_trust_store accepts, with single blanks and no trailing one, because
// parse_record refuses extra fields.
std::string format_trust_store(const TrustStore& store) {
  std::string text(kTrustHeader);
  text += '\n';
  for (const auto& [device_id, entry] : store.entries) {
    text += entry.state == TrustState::verified ? kVerifiedWord : kBlockedWord;
    text += ' ';
    text += hex_encode(device_id);
    text += ' ';
    text += hex_encode(entry.public_key);
    text += '\n';
  }
  return text;
}

Result<void, IdentityError> write_trust_store(const TrustStore& store) {
  std::string text = format_trust_store(store);
  // Applies the reader's own size limit, so a file is not written that the next start would
  // refuse.
  if (text.size() > kTrustFileMaxBytes) return fail(IdentityError::of_kind(IdentityErrorKind::trust_store_full));
  return write_private_file(store.path, as_bytes(text), /*replace=*/true);
}

// Records an accept or block decision and saves it, replacing any earlier entry for the device, so
// accepting a blocked device makes it verified. The id must be derived from the key, or the saved
// record will be refused on the next load.
Result<void, IdentityError> trust_store_set(TrustStore& store, const DeviceId& device_id,
                                            const PublicKey& public_key, PeerDecision decision) {
  if (decision == PeerDecision::reject) return fail(IdentityError::of_kind(IdentityErrorKind::rejected));
  const TrustEntry entry{decision == PeerDecision::block ? TrustState::blocked : TrustState::verified,
                         public_key};
  auto found = store.entries.find(device_id);
  if (found != store.entries.end()) {
    // Replacing an entry does not add one, so it works even when the store is full.
    found->second = entry;
  } else if (store.entries.size() >= kTrustStoreMaxEntries) {
    return fail(IdentityError::of_kind(IdentityErrorKind::trust_store_full));
  } else {
    store.entries.emplace(device_id, entry);
  }
  auto written = write_trust_store(store);
  if (!written) return written;
  // Blocking ends in an error on purpose: the kind blocked means the entry was saved and the peer
  // must not go on. A failed write returns its own error instead.
  if (decision == PeerDecision::block) return fail(IdentityError::of_kind(IdentityErrorKind::blocked));
  return {};
}

// Lifts a block, after which the device is unknown again. A verified or absent device is left as
// it is, and the call succeeds without writing the file.
Result<void, IdentityError> trust_store_remove(TrustStore& store, const DeviceId& device_id) {
  auto found = store.entries.find(device_id);
  if (found == store.entries.end() || found->second.state != TrustState::blocked) return {};
  store.entries.erase(found);
  return write_trust_store(store);
}

bool trust_is_verified(const TrustStore& store, const DeviceId& device_id) {
  auto found = store.entries.find(device_id);
  return found != store.entries.end() && found->second.state == TrustState::verified;
}

// Gives a key only for verified devices; blocked and unknown ones both yield nullopt.
std::optional<PublicKey> trust_lookup(const TrustStore& store, const DeviceId& device_id) {
  auto found = store.entries.find(device_id);
  if (found == store.entries.end() || found->second.state != TrustState::verified) return std::nullopt;
  return found->second.public_key;
}

// The order of tests decides the answer. A device other than the expected one is key_changed even
// if it is verified, and a blocked device that shows a different key is key_changed, not blocked.
TrustCheck trust_check_key(const TrustStore& store, const DeviceId& device_id, const PublicKey& public_key,
                           const std::optional<DeviceId>& expected_device_id) {
  if (expected_device_id && *expected_device_id != device_id) return TrustCheck::key_changed;
  auto found = store.entries.find(device_id);
  if (found == store.entries.end()) return TrustCheck::unknown;
  if (found->second.public_key != public_key) return TrustCheck::key_changed;
  return found->second.state == TrustState::verified ? TrustCheck::verified : TrustCheck::blocked;
}

namespace {
// Ids come out in the iteration order of the entries.
std::vector<DeviceId> ids_in_state(const TrustStore& store, TrustState state) {
  std::vector<DeviceId> out;
  for (const auto& [device_id, entry] : store.entries) {
    if (entry.state == state) out.push_back(device_id);
  }
  return out;
}
}  // namespace

std::vector<DeviceId> blocked_device_ids(const TrustStore& store) { return ids_in_state(store, TrustState::blocked); }
std::vector<DeviceId> verified_device_ids(const TrustStore& store) {
  return ids_in_state(store, TrustState::verified);
}

}  // namespace pelvane::identity
