// Device identity file, PKCS#8 layouts, the owner-only write and hex fields.

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/identity/private_file.hpp"
#include "test_support.hpp"

namespace pelvane::identity {
namespace {

using testing::dir_names;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Exercises the identity key code against real files in temporary directories and checks the
// bytes, modes and directory entries left on disk as well as the returned values. Keys come from
// generate_identity_key or from a fixed test vector, are laid out as a header line plus a PKCS#8
// document, and go back in through the loading or parsing functions. Refusals are compared by
// error code and detail. The last tests check signing against a known answer and the strict hex
// codec that the trust store also uses.
const std::string kHeader(kIdentityHeader);

std::string as_string(ByteView bytes) { return std::string(as_text(bytes)); }

// Dereferences the parse result unchecked, so it is only for literals known to be valid hex.
Bytes unhex(std::string_view text) { return *parse_hex(text); }

// PKCS#8 version 1 of a key, as OpenSSL writes it (an independent encoder).
std::string openssl_v1_document(const DeviceIdentity& identity) {
  // The 32-byte seed sits behind the 16-byte DER prefix, at offsets 16 to 47. OpenSSL rebuilds the
  // key from that seed alone, so its encoding owes nothing to the document under test.
  auto seed = ByteView(identity.pkcs8_document()).subspan(16, 32);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  // With der null on entry, OpenSSL allocates the buffer and stores its address there. The bytes
  // must be copied into out before OPENSSL_free releases it.
  int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  return out;
}

// Makes a new key on each call and puts the document straight after the header, which already ends
// in its line feed: 21 + 85 = 106 bytes. Tests that compare contents must therefore keep one
// result instead of calling this twice.
std::string valid_file() {
  auto identity = generate_identity_key();
  return kHeader + as_string(identity->pkcs8_document());
}

TEST(IdentityFile, CreatesOwnerOnlyDirectoryAndVersionTwoFile) {
  TempDir tmp;
  const auto dir = tmp / "data" / "nested";
  const auto path = dir / std::string(kIdentityFileName);

  // Neither data nor nested exists yet, so the call has to create both levels before it can write
  // the file.
  auto created = load_or_create_identity(path);
  ASSERT_TRUE(created) << created.error().detail();
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(path), 0600u);
  // A single name also shows that no temporary file stays behind after the write.
  EXPECT_EQ(dir_names(dir), std::vector<std::string>{"device.identity"});

  // Header line, then the 85-byte version 2 document with the key's own public key.
  const std::string content = read_file(path);
  // The 85 bytes are a 16-byte prefix, the 32-byte seed, a 5-byte public key prefix and the
  // 32-byte public key. The offsets 48 and 53 below follow from this: 16 + 32 = 48, and 48 + 5 =
  // 53.
  ASSERT_EQ(content.size(), 21u + 85u);
  EXPECT_EQ(content.substr(0, 21), "TRANSFER-IDENTITY-V1\n");
  const std::string document = content.substr(21);
  EXPECT_EQ(document.substr(0, 16), as_string(unhex("3053020101300506032b657004220420")));
  EXPECT_EQ(document.substr(48, 5), as_string(unhex("a123032100")));
  EXPECT_EQ(document.substr(53), as_string(created->public_key()));
  EXPECT_EQ(as_string(created->pkcs8_document()), document);
  // The device id is the BLAKE3 hash of the raw 32-byte public key, not of the document, which is
  // why different encodings of one key can share an id.
  EXPECT_EQ(created->device_id(), blake3(created->public_key()));

  // A second start reads the same identity and leaves the file alone.
  auto again = load_or_create_identity(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_id(), created->device_id());
  EXPECT_EQ(read_file(path), content);
}

TEST(IdentityFile, ExistingDirectoryKeepsItsMode) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  // Only a directory that the call itself creates gets mode 0700. This one already exists with
  // 0755 and must come out unchanged.
  ASSERT_TRUE(load_or_create_identity(tmp / "device.identity"));
  EXPECT_EQ(file_mode(tmp.path()), 0755u);
}

TEST(IdentityFile, VersionOneAndVersionTwoGiveTheSameDeviceId) {
  auto identity = generate_identity_key();
  ASSERT_TRUE(identity);
  const std::string v1 = openssl_v1_document(*identity);
  // The version 1 form has no public key part, so it ends after the seed: 16 + 32 = 48 bytes.
  ASSERT_EQ(v1.size(), 48u);

  // The RFC 5958 form of the version 2 public key ([1] IMPLICIT BIT STRING) reads as well.
  std::string v2 = as_string(identity->pkcs8_document());
  // Swaps the 5-byte public key prefix for a 3-byte one, so the document shrinks from 85 to 83
  // bytes. The outer length byte has to follow: 83 minus the two bytes of tag and length is 81, or
  // 0x51.
  std::string v2_implicit = v2.substr(0, 48) + as_string(unhex("812100")) + v2.substr(53);
  v2_implicit[1] = static_cast<char>(0x51);

  for (const std::string& document : {v1, v2, v2_implicit}) {
    TempDir tmp;
    write_file(tmp / "device.identity", kHeader + document, 0400);
    auto read = read_identity_file(tmp / "device.identity");
    ASSERT_TRUE(read) << read.error().detail();
    EXPECT_EQ(read->device_id(), identity->device_id());
    // The identity keeps the document exactly as it was read. It is not re-encoded into the
    // version 2 form.
    EXPECT_EQ(as_string(read->pkcs8_document()), document);
  }
}

TEST(IdentityFile, RefusedFilesAreLeftUntouched) {
  const std::string good = valid_file();
  std::string wrong_public_key = good;
  // The file ends with the public key, so flipping a bit in its last byte leaves well-formed DER
  // whose public key no longer belongs to the seed.
  wrong_public_key.back() ^= 0x01;
  std::string v1_version_with_public_key = good;
  // Offset 4 of the document, behind the 21 header bytes, holds the version value. Zero there
  // declares version 1 while the public key field is still present.
  v1_version_with_public_key[21 + 4] = 0x00;

  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string_view code;
    std::string_view detail;  // empty: the path
  };
  // Each row breaks one thing in a file or its mode. The 512 and 513 byte rows pin the size limit:
  // with 406 filler bytes the 106-byte file still reaches the key parser and fails there, with 407
  // it is refused for its size. The permission rows use good content, so only the mode can cause
  // the refusal.
  const std::vector<Case> cases = {
      {"empty", "", 0600, codes::invalid_file, reasons::identity_header_unknown},
      {"header only", kHeader, 0600, codes::invalid_file, reasons::private_key_missing},
      {"crlf header", "TRANSFER-IDENTITY-V1\r\n" + good.substr(21), 0600, codes::invalid_file,
       reasons::identity_header_unknown},
      {"short header", "TRANSFER-IDENTITY", 0600, codes::invalid_file, reasons::identity_header_unknown},
      {"513 bytes", good + std::string(513 - good.size(), 'x'), 0600, codes::invalid_file,
       reasons::identity_too_large},
      {"512 bytes", good + std::string(512 - good.size(), 'x'), 0600, codes::invalid_file,
       reasons::private_key_invalid},
      {"trailing line feed", good + "\n", 0600, codes::invalid_file, reasons::private_key_invalid},
      {"foreign public key", wrong_public_key, 0600, codes::invalid_file, reasons::private_key_invalid},
      {"version 1 with public key", v1_version_with_public_key, 0600, codes::invalid_file,
       reasons::private_key_invalid},
      {"garbage key", kHeader + "not a key", 0600, codes::invalid_file, reasons::private_key_invalid},
      {"group readable", good, 0640, codes::insecure_permissions, ""},
      {"others readable", good, 0604, codes::insecure_permissions, ""},
      {"others executable", good, 0601, codes::insecure_permissions, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    const auto path = tmp / "device.identity";
    write_file(path, row.content, row.mode);

    auto loaded = load_or_create_identity(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code(), row.code);
    // Permission errors carry the path of the file as their detail, while content errors carry a
    // fixed reason text.
    EXPECT_EQ(loaded.error().detail(), row.detail.empty() ? path.string() : std::string(row.detail));
    // A refused file must not be replaced by a new identity, since that would silently change the
    // device id. Content, mode and directory listing are therefore all compared after the call.
    EXPECT_EQ(read_file(path), row.content);
    EXPECT_EQ(file_mode(path), row.mode);
    EXPECT_EQ(dir_names(tmp.path()), std::vector<std::string>{"device.identity"});
  }
}

TEST(IdentityFile, EveryTruncationAndByteChangeOfTheDocumentIsRefused) {
  auto identity = generate_identity_key();
  const Bytes document(identity->pkcs8_document().begin(), identity->pkcs8_document().end());
  // Tries lengths 0 to 84. A cut at 48 bytes has the size of a version 1 document, yet its outer
  // length and version still describe the longer form, so it must fail too.
  for (std::size_t length = 0; length < document.size(); ++length) {
    EXPECT_FALSE(identity_from_pkcs8(ByteView(document).first(length))) << length;
  }
  // A flip in the DER framing breaks the structure, and a flip in the seed or the public key makes
  // the two disagree. Working on a fresh copy keeps it to one changed byte per round.
  for (std::size_t at = 0; at < document.size(); ++at) {
    Bytes changed = document;
    changed[at] ^= 0x01;
    auto parsed = identity_from_pkcs8(changed);
    ASSERT_FALSE(parsed) << at;
    EXPECT_EQ(parsed.error().detail(), reasons::private_key_invalid);
  }
}

TEST(IdentityFile, FifoAtThePathIsRefusedWithoutBlocking) {
  TempDir tmp;
  const auto path = tmp / "device.identity";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a blocking
  // open would hang the test. The refusal carries the same reason as a file with an unknown
  // header.
  auto loaded = load_or_create_identity(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().detail(), reasons::identity_header_unknown);
  EXPECT_TRUE(std::filesystem::is_fifo(path));
}

TEST(IdentityFile, OwnerOnlyModesAreAccepted) {
  const std::string good = valid_file();
  for (mode_t mode : {0600, 0400}) {
    TempDir tmp;
    write_file(tmp / "device.identity", good, mode);
    // On failure the mode is printed in decimal: 0600 shows as 384 and 0400 as 256.
    EXPECT_TRUE(read_identity_file(tmp / "device.identity")) << mode;
  }
}

TEST(IdentityFile, MissingFileIsNotFoundStorageError) {
  TempDir tmp;
  // Unlike load_or_create_identity, this call does not create a missing file but returns the
  // system error to its caller.
  auto read = read_identity_file(tmp / "device.identity");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code(), codes::storage);
  EXPECT_EQ(read.error().operation, labels::open_identity);
  EXPECT_EQ(read.error().system_error, std::errc::no_such_file_or_directory);
}

TEST(IdentityPrivateFile, NeverReplacesWithoutReplaceFlag) {
  TempDir tmp;
  const auto path = tmp / "device.identity";
  write_file(path, "existing", 0600);

  auto refused = write_private_file(path, as_bytes("new"), /*replace=*/false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), codes::storage);
  // The clash is reported for the commit operation, with file_exists as the system error. The old
  // content and the clean listing below show that the failed attempt left nothing behind.
  EXPECT_EQ(refused.error().operation, labels::commit_identity);
  EXPECT_EQ(refused.error().system_error, std::errc::file_exists);
  EXPECT_EQ(read_file(path), "existing");
  EXPECT_EQ(dir_names(tmp.path()), std::vector<std::string>{"device.identity"});

  ::chmod(path.c_str(), 0644);
  // The mode was loosened to 0644 just before, so finding 0600 afterwards proves that a
  // replacement does not inherit the mode of the file it replaces.
  ASSERT_TRUE(write_private_file(path, as_bytes("new"), /*replace=*/true));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(dir_names(tmp.path()), std::vector<std::string>{"device.identity"});
}

TEST(IdentityPrivateFile, DirectoryThatIsAFileFails) {
  TempDir tmp;
  write_file(tmp / "blocker", "x");
  // The parent path is a regular file, so both calls fail while creating the directory, before the
  // replace flag can make a difference.
  for (bool replace : {false, true}) {
    auto result = write_private_file(tmp / "blocker" / "peer.trust", as_bytes("x"), replace);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().operation, labels::create_identity_directory);
  }
}

TEST(IdentityEd25519, KnownAnswerFromRfc8032) {
  // RFC 8032 section 7.1, test 1 (empty message), as a PKCS#8 version 1 document.
  const Bytes document = unhex(
      "302e020100300506032b657004220420"
      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // This 48-byte document holds only the seed, so the public key compared below has to be derived
  // from it.
  auto identity = identity_from_pkcs8(document);
  ASSERT_TRUE(identity);
  EXPECT_EQ(to_hex(identity->public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signatures are deterministic: the same key and message give the same 64 bytes, which
  // allows a comparison with a fixed value.
  const Signature signature = sign_with_identity(*identity, {});
  EXPECT_EQ(to_hex(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd"
            "25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(verify_ed25519(identity->public_key(), {}, signature));
  Signature flipped = signature;
  flipped[10] ^= 0x04;
  EXPECT_FALSE(verify_ed25519(identity->public_key(), {}, flipped));
  EXPECT_EQ(device_id_from_public_key(identity->public_key()), blake3(identity->public_key()));
}

TEST(IdentityHex, EncodeAndStrictDecode) {
  const std::uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00abff");
  EXPECT_EQ(hex_encode({}), "");

  // 64 digits decode to the 32 bytes of an id or key, the only length that hex_decode accepts
  // here.
  const std::string lower(64, 'a');
  auto decoded = hex_decode(lower);
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)[0], 0xaa);

  struct Case {
    std::string text;
    std::string_view reason;
  };
  // The first two rows have the right length and so reach the character check, which refuses upper
  // case even for valid hex digits. The others miss the length by one digit either way or are
  // empty.
  for (const auto& row : std::vector<Case>{{std::string(64, 'A'), reasons::hex_character_invalid},
                                           {std::string(63, 'a') + "G", reasons::hex_character_invalid},
                                           {std::string(63, 'a'), reasons::hex_length_invalid},
                                           {std::string(65, 'a'), reasons::hex_length_invalid},
                                           {"", reasons::hex_length_invalid}}) {
    SCOPED_TRACE(row.text);
    auto result = hex_decode(row.text);
    ASSERT_FALSE(result);
    // These errors already carry the trust store's code, and the reader tests of the trust store
    // expect the same code and reasons for bad hex in a record.
    EXPECT_EQ(result.error().code(), codes::invalid_trust_store);
    EXPECT_EQ(result.error().detail(), row.reason);
  }
}

}  // namespace
}  // namespace pelvane::identity
