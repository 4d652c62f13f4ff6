// Writes the seed corpora of the fuzz targets from real encodings: the frames, files and
// archives the engine itself produces. Usage: pelvane-fuzz-corpus OUT_FOLDER (one sub-folder
// per target). Deterministic apart from the archive's owner ids.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>
#include <type_traits>

#include "pelvane/base/hex.hpp"
#include "pelvane/bridge/codec.hpp"
#include "pelvane/core/package_staging.hpp"
#include "pelvane/discovery/mdns.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/identity/trust_store.hpp"
#include "pelvane/links/links.hpp"
#include "pelvane/pkcs8/ed25519.hpp"
#include "pelvane/protocol/frame.hpp"
#include "fuzz_support.hpp"
#include "test_messages.hpp"

using namespace pelvane;
namespace fs = std::filesystem;
namespace test = pelvane::protocol::test;

namespace {

// Set by main before the first corpus is written; emit and package_corpus build their paths from
// it.
fs::path g_out;

// Creates the target's folder on demand and truncates an existing seed, so a second run replaces
// files rather than appending to them.
void emit(const std::string& target, const std::string& name, ByteView bytes) {
  fs::create_directories(g_out / target);
  std::ofstream file(g_out / target / name, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A seed that cannot be encoded ends the program with status 1, so a corpus is not left quietly
// short of a message.
Bytes frame(const protocol::Envelope& envelope) {
  auto encoded = protocol::encode_frame(envelope);
  if (!encoded) {
    std::cerr << "cannot encode a seed: " << encoded.error().to_string() << "\n";
    std::exit(1);
  }
  return std::move(encoded).value();
}

// A mode or settings byte followed by frames.
Bytes frames(std::uint8_t first, const std::vector<protocol::Envelope>& envelopes) {
  // The braces make a buffer holding this one byte; parentheses would ask for that many zero
  // bytes.
  Bytes out{first};
  for (const auto& e : envelopes) {
    Bytes f = frame(e);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

void frame_corpus() {
  for (const auto& envelope : test::valid_envelopes()) {
    std::string name(protocol::message_type_name(envelope.message_type));
    // A Hello as the first frame; everything else after authentication.
    bool hello = envelope.message_type == protocol::MessageType::hello;
    // Seeds are named after the message type, so two envelopes of one type would leave only the
    // later one on disk.
    emit("frame", name, frames(hello ? 0x00 : 0x01, {envelope}));
  }
  using namespace protocol;
  TransferOffer offer = test::valid_offer();
  // The count covers the folder and the file listed below, and the manifest's begin and end repeat
  // the same 2 and the same digest. Change them together to keep the sequence consistent.
  offer.file_count = 2;
  FileEntry folder = test::valid_file_entry();
  folder.relative_path = "docs";
  folder.type = EntryType::directory;
  folder.size = 0;
  emit("frame", "transfer-with-receive-plan",
       frames(0x03, {test::wrap(offer), test::wrap(TransferDecision{DecisionStatus::accepted, WireConflictPolicy::rename, std::nullopt}),
                     test::wrap(ManifestBegin{offer.manifest_digest, 2}), test::wrap(ManifestEntry{folder}),
                     test::wrap(ManifestEntry{test::valid_file_entry()}), test::wrap(ManifestEnd{offer.manifest_digest, 2}),
                     test::wrap(ReceivePlan{offer.manifest_digest, 2, Bytes{0x00}}),
                     test::wrap(ChunkHeader{test::id16(4), 0, 4096, test::key32(5)}),
                     test::wrap(FileCommit{test::id16(4), 4096, test::key32(6)})}));
  ResumeQuery query{test::id16(12), test::key32(3), test::key32(1), test::key32(13), {}};
  ResumeMap map{test::id16(12), test::key32(3), {}};
  // Query and map name the same three files with the same size. In each map, the pairs 0 to
  // 4,194,304 and 8,388,608 to 9,000,000 leave a hole between them and an unfinished tail below
  // 10,000,000.
  for (std::uint8_t i = 1; i <= 3; ++i) {
    query.files.push_back(ResumeFile{test::id16(i), 10'000'000, 1'700'000'000'000, test::key32(i)});
    map.files.push_back(ResumeFileMap{test::id16(i), 10'000'000, {{0, 4'194'304, 1}, {8'388'608, 9'000'000, 3}}});
  }
  emit("frame", "resume", frames(0x01, {test::wrap(query), test::wrap(map)}));
  emit("frame", "hello-then-relay",
       frames(0x00, {test::wrap(test::valid_hello()), test::wrap(RelayRegister{"join", "Desk", "linux", {"tls", "relay-v1"}}),
                     test::wrap(RelayRegisterAck{true, std::nullopt, {RelayPeerInfo{test::key32(7), "Laptop", "linux", {"tls"}}}}),
                     test::wrap(RelayHeartbeat{1'700'000'000'000})}));
}

// Version 1 of a fixed seed, and the writer's version 2 of the same key.
std::pair<Bytes, Bytes> documents() {
  Bytes v1 = fuzz::ed25519_v1_document(0x40);
  std::array<std::uint8_t, 32> seed{};
  // The version 1 document ends with the 32 raw seed bytes, which the version 2 writer needs.
  std::copy(v1.end() - 32, v1.end(), seed.begin());
  auto identity = identity::identity_from_pkcs8(v1);
  if (!identity) std::exit(1);
  // The public key comes from the parsed version 1 document, so both documents describe one key.
  // The lambda names the encoder's result because both iterators must come from the same object.
  return {v1, [&] { auto d = pkcs8::encode_ed25519_v2(seed, identity->public_key()); return Bytes(d.begin(), d.end()); }()};
}

void identity_corpora() {
  auto [v1, v2] = documents();
  emit("pkcs8", "version-1", v1);
  emit("pkcs8", "version-2", v2);
  // The 37 bytes cut off are a 5-byte header and the 32-byte public key. Their replacement is 3
  // header bytes and the same key, 35 in all, so the document shrinks by 2 and its outer length at
  // index 1 must become 0x51, which is 81.
  Bytes implicit(v2.begin(), v2.end() - 37);  // RFC 5958's [1] IMPLICIT BIT STRING form
  implicit[1] = 0x51;
  Bytes key(v2.end() - 32, v2.end());
  implicit.insert(implicit.end(), {0x81, 0x21, 0x00});
  implicit.insert(implicit.end(), key.begin(), key.end());
  emit("pkcs8", "version-2-implicit", implicit);

  const std::string header(identity::kIdentityHeader);
  for (const auto& [name, document] : {std::pair{"version-1", v1}, std::pair{"version-2", v2}}) {
    Bytes file(header.begin(), header.end());
    file.insert(file.end(), document.begin(), document.end());
    emit("identity_file", name, file);
  }
  // The boundary case of a correct header with no document after it.
  emit("identity_file", "header-only", as_bytes(header));

  identity::TrustStore store;
  auto peer = identity::identity_from_pkcs8(v2);
  std::array<std::uint8_t, 32> other_seed{};
  other_seed.fill(0x11);
  // Keeps the version 1 prefix and swaps only the trailing 32 bytes for another seed. This gives a
  // second valid key and so a second device id; with the same id, the two entries below would
  // collapse into one.
  Bytes other_v1(v1.begin(), v1.end() - 32);
  other_v1.insert(other_v1.end(), other_seed.begin(), other_seed.end());
  auto other = identity::identity_from_pkcs8(other_v1);
  store.entries[peer->device_id()] = {identity::TrustState::verified, peer->public_key()};
  store.entries[other->device_id()] = {identity::TrustState::blocked, other->public_key()};
  std::string text = identity::format_trust_store(store);
  emit("trust_file", "two-entries", as_bytes(text));
  std::string crlf;
  for (char c : text) {
    // Puts a carriage return before each newline, so "a\n" becomes "a\r\n" and the rest of the
    // text is unchanged.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  emit("trust_file", "two-entries-crlf", as_bytes(crlf));
  emit("trust_file", "empty-store", as_bytes(identity::format_trust_store(identity::TrustStore{})));
}

void manifest_corpus() {
  using namespace protocol;
  // The number n fills both the file id and the content hash, so entries with different numbers
  // differ in both. Folders get size 0 whatever is passed, and no content hash.
  auto entry = [](std::uint8_t n, std::string path, bool folder, std::uint64_t size = 0) {
    FileEntry e;
    e.file_id = test::id16(n);
    e.relative_path = std::move(path);
    e.type = folder ? EntryType::directory : EntryType::file;
    e.size = folder ? 0 : size;
    e.modified_time_ms = 1'700'000'000'000;
    if (!folder) e.content_hash = test::key32(n);
    return test::wrap(ManifestEntry{e});
  };
  // Each folder comes before the entries inside it, so a reader working in order has already seen
  // the parent.
  emit("manifest_entries", "folder-of-files",
       frames(0x01, {entry(1, "Docs", true), entry(2, "Docs/sub", true), entry(3, "Docs/report.pdf", false, 12345),
                     entry(4, "Docs/sub/.hidden", false, 1), entry(5, "photo.jpg", false, 7)}));
  // The first two names differ only in letter case, and the third already has the form of a
  // numbered copy.
  emit("manifest_entries", "same-name-twice",
       frames(0x00, {entry(1, "a.txt", false, 3), entry(2, "A.TXT", false, 3), entry(3, "a (1).txt", false, 3)}));
  emit("manifest_entries", "through-the-link", frames(0x02, {entry(1, "link/escape.txt", false, 5)}));
  // The harmless entry comes first, so the path that climbs out with ".." is met after another
  // entry has been read.
  emit("manifest_entries", "unsafe", frames(0x01, {entry(1, "ok.txt", false, 1), entry(2, "../up.txt", false, 1)}));
  // The space after \x9f is needed: a hex escape runs on through every hex digit, so an "e" placed
  // directly behind it would become part of the escape. The bytes spell "grüß e.txt" in UTF-8.
  emit("manifest_entries", "reserved-and-odd",
       frames(0x03, {entry(1, "con.txt", false, 1), entry(2, "COM0", false, 1), entry(3, "gr\xc3\xbc\xc3\x9f e.txt", false, 1)}));
}

void package_corpus() {
  fs::path package = g_out / ".package-source" / "Tool.app";
  // Clears what an interrupted run may have left, since create_symlink throws when the link
  // already exists.
  fs::remove_all(g_out / ".package-source");
  fs::create_directories(package / "Contents" / "MacOS");
  // Each temporary stream is closed at the end of its statement, so the contents are written out
  // before the archive is made.
  std::ofstream(package / "Contents" / "Info.plist") << "<plist/>\n";
  std::ofstream(package / "Contents" / "MacOS" / "tool") << "#!/bin/sh\necho tool\n";
  // The target is relative to Contents, so the link stays valid inside the package wherever it is
  // unpacked.
  fs::create_symlink("MacOS/tool", package / "Contents" / "current");
  struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  // Stamping must follow all file creation, because adding an entry changes its folder's time.
  // NOFOLLOW stamps the link itself, and the package folder needs its own call because the
  // iterator does not visit its starting point.
  for (const auto& p : fs::recursive_directory_iterator(package)) ::utimensat(AT_FDCWD, p.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  ::utimensat(AT_FDCWD, package.c_str(), times, AT_SYMLINK_NOFOLLOW);
  // The archive lies beside Tool.app, not in it, so it cannot become part of its own contents.
  fs::path archive = g_out / ".package-source" / "Tool.app.tar.gz";
  auto made = core::create_package_archive(package, archive, std::uint64_t{1} << 44, [] { return false; });
  if (!made) {
    std::cerr << "cannot archive the seed package\n";
    std::exit(1);
  }
  std::ifstream in(archive, std::ios::binary);
  // The extra parentheses around the first iterator stop this line from being parsed as a function
  // declaration.
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  emit("package_archive", "tool-app", bytes);
  // The bytes are in memory by now, and removing the source tree leaves only the target folders in
  // the output.
  fs::remove_all(g_out / ".package-source");
}

// A mode byte followed by text.
Bytes with_mode(std::uint8_t mode, std::string_view text) {
  Bytes out{mode};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

void links_corpus() {
  constexpr std::uint64_t now = 1'700'000'000;  // the target's clock
  // A fixed key seed, nonce and clock give the links the same inputs on each run.
  auto identity = identity::identity_from_pkcs8(fuzz::ed25519_v1_document(0x40));
  ffi::LinkNonce nonce{};
  nonce.fill(0xa5);
  std::vector<transport::SocketAddress> addresses;
  for (const char* text : {"192.168.1.20:7000", "[fe80::1%2]:7000", "[2001:db8::7]:7001"}) {
    // The parse result is dereferenced unchecked, so each literal above must remain a valid
    // address with a port.
    addresses.push_back(*transport::SocketAddress::parse(text));
  }
  // The link expires 300 seconds after the fixed clock, at 1,700,000,300; the relay link below
  // gets 600 seconds. Its join code holds a percent sign, the character that starts an escape in a
  // URL.
  auto connect = ffi::build_connect_link(*identity, nonce, addresses, now, now + 300);
  auto relay = ffi::build_relay_link(*identity, nonce, addresses, "join%code", now, now + 600);
  if (!connect || !relay) {
    std::cerr << "cannot build the seed links\n";
    std::exit(1);
  }
  emit("links", "connect-https", with_mode(0x00, *connect));
  emit("links", "connect-scheme", with_mode(0x02, *ffi::canonicalize_link(*connect, ffi::LinkKind::Connect)));
  emit("links", "relay-https", with_mode(0x01, *relay));
  // The text equals that of relay-https and only the mode byte differs, which sends the same link
  // through another mode of the target.
  emit("links", "relay-resigned", with_mode(0x03, *relay));
  emit("links", "typed-v4", with_mode(0x04, "10.0.0.5:7000"));
  // Joins a scoped IPv6 address with 65535, the highest possible port.
  emit("links", "typed-v6-scope", with_mode(0x04, "[fe80::2%3]:65535"));
}

// One block of the discovery target.
Bytes instance_block(std::uint8_t flags, std::uint16_t port, std::string_view instance,
                     const std::vector<std::string>& addresses, const std::vector<std::string>& txt) {
  // The port goes out high byte first: 7000 is 0x1B58, written as 0x1B and then 0x58.
  Bytes out{flags, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  auto text = [&](std::string_view t) {
    // The length has a single byte, so a text must stay within 255 bytes or the reader would lose
    // its place in the block.
    out.push_back(static_cast<std::uint8_t>(t.size()));
    out.insert(out.end(), t.begin(), t.end());
  };
  text(instance);
  // The target takes this count modulo 20 and the TXT count modulo 12, so at most 19 addresses and
  // 11 strings survive unchanged.
  out.push_back(static_cast<std::uint8_t>(addresses.size()));
  for (const auto& a : addresses) text(a);
  out.push_back(static_cast<std::uint8_t>(txt.size()));
  for (const auto& t : txt) text(t);
  return out;
}

void discovery_corpus() {
  discovery::PeerId peer{};
  // Distinct rising bytes from 0x10 make a swapped or dropped byte visible in the hex id.
  for (std::size_t i = 0; i < peer.size(); ++i) peer[i] = static_cast<std::uint8_t>(0x10 + i);
  const std::string id = discovery::device_id_to_hex(peer);
  const std::string instance =
      discovery::advertised_instance_name({"Desk Mac", peer, {"tls", "relay-v1"}, 7000}) + "._pelvane._tcp.local";
  const std::vector<std::string> txt = {"v=1", "id=" + id, "name=Desk Mac", "caps=tls,relay-v1", "port=7000"};
  // Flags 0x02 select the 120-second lifetime, let no time pass and do not withdraw the instance.
  emit("discovery", "one-instance",
       instance_block(0x02, 7000, instance, {"192.168.1.20:7000", "[fe80::1%2]:7000", "127.0.0.1:7000"}, txt));
  Bytes twice = instance_block(0x03, 7000, instance, {"192.168.1.20:7000"}, txt);
  // Flags 0x51 select the 1-second lifetime through the low bits, and (0x51 >> 3) & 0x0f lets 10
  // seconds pass first. The TXT keys vary in case, "name" has no value, and "id" occurs twice; the
  // target's own check goes by the first occurrence.
  Bytes later = instance_block(0x51, 7000, instance + "2", {"[2001:db8::1]:7000"},
                               {"V=1", "ID=" + id, "name", "caps=", "port=+7000", "id=ffff"});
  twice.insert(twice.end(), later.begin(), later.end());
  // Bit 7 alone asks for withdrawal, under the name used by the first block, so this instance is
  // removed after having been merged.
  Bytes gone = instance_block(0x80, 7000, instance, {}, txt);
  twice.insert(twice.end(), gone.begin(), gone.end());
  emit("discovery", "two-instances-then-gone", twice);
}

// The position of a record in the bridge definition: the target's kind byte.
template <class T>
std::size_t record_index() {
  // The macro expands to one type comparison and one increment per record, so found ends as T's
  // position. T must be a record of the definition: for another type, found would stay 0, which is
  // also the first record's index.
  std::size_t index = 0, found = 0;
#define PELVANE_SEED_INDEX(Name, ignored) \
  if (std::is_same_v<T, ffi::bridge::Name>) found = index; \
  ++index;
#define PELVANE_SEED_IGNORE(...)
  PELVANE_BRIDGE_RECORDS(PELVANE_SEED_INDEX, PELVANE_SEED_IGNORE)
#undef PELVANE_SEED_INDEX
#undef PELVANE_SEED_IGNORE
  return found;
}

// The leading byte picks the decoder. The target's table starts with the same record list in the
// same order, so the position found here selects the check for T.
template <class T>
void bridge_seed(const std::string& name, const T& value) {
  Bytes out{static_cast<std::uint8_t>(record_index<T>())};
  auto encoded = ffi::bridge::encode(value);
  out.insert(out.end(), encoded.begin(), encoded.end());
  emit("bridge_codec", name, out);
}

void bridge_corpus() {
  using namespace ffi::bridge;
// Writes one default-valued seed for each record, with the type's name as the file name, so a
// record added to the definition gets a seed without a change here.
#define PELVANE_SEED_RECORD(Name, ignored) bridge_seed(#Name, Name{});
#define PELVANE_SEED_IGNORE(...)
  PELVANE_BRIDGE_RECORDS(PELVANE_SEED_RECORD, PELVANE_SEED_IGNORE)
#undef PELVANE_SEED_RECORD
#undef PELVANE_SEED_IGNORE
  // Filled values of the records with lists and optionals.
  bridge_seed("StartSendCommand-filled",
              StartSendCommand{"ab12", {{"/home/me/a.txt", "a.txt", 12, false, false, false}, {"/tmp/d", "d", 0, true, false, false}}, 1});
  bridge_seed("NativeDiscoveryObservation-filled",
              NativeDiscoveryObservation{"Desk._pelvane._tcp.local.", "00112233445566778899aabbccddeeff", "Desk",
                                         {"192.168.1.2:7000"}, {"tls"}, 120});
  // Starting from a default task leaves the fields not assigned below at their initial values.
  TransferTask task;
  task.transfer_id = "t1";
  task.text_preview = "hi";
  task.status = TransferTaskStatus::paused;
  task.conflict_policy = DashboardConflictPolicy::skip;
  task.symlink_summary = SymlinkSummary{{"a.app"}, {}, 2};
  bridge_seed("TransferTask-filled", task);
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage returns 2, which keeps it apart from the 1 of a seed that could not be built.
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " OUT_FOLDER\n";
    return 2;
  }
  // Must come before the corpus calls, which write beneath this folder. Those calls do not use
  // each other's results, so their order is free.
  g_out = argv[1];
  frame_corpus();
  identity_corpora();
  manifest_corpus();
  package_corpus();
  links_corpus();
  discovery_corpus();
  bridge_corpus();
  return 0;
}
