// The release record: our encoding against protoc-generated code, the signature checked with
// OpenSSL, the validation rows, the text rules, the package digest and the "sign" command's
// output file.

#include "lib/release.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "lib/files.hpp"
#include "lib/package_digest.hpp"
#include "program.hpp"
#include "test_support.hpp"
#include "tests/release_record.pb.h"

namespace pelvane::updater {
namespace {

using namespace testing;
namespace pb = ::pelvane::updater::test;

// Checks the release record from its bytes up to the command that signs it. One valid record is
// the base: it is encoded and compared with protoc's output, signed and verified through OpenSSL,
// and changed one rule at a time to see which error comes back. The text rules for addresses,
// identifiers and hex digests are tested directly at their limits. The sign command then runs in
// full against real key and output files, where each failure must leave the output folder empty
// and equal input must give equal bytes.
wire::Release valid_release() {
  wire::Release r;
  r.schema_version = 1;
  r.app_id = "pelvane";
  r.environment = "production";
  r.key_id = "release-2026_a";
  r.target = "linux-x64";
  r.channel = "stable";
  r.sequence = 3;
  r.build = 4242;
  r.version = "1.4.2+build.7";
  r.minimum_build = 4000;
  r.published_at = 1767225600;
  r.expires_at = 1798761600;
  r.url = "https://downloads.example.com/pelvane/linux/Pelvane-1.4.2.zip";
  r.package_size = 123456789;
  // The digest must be exactly 32 bytes. The two fields not set here, requirements and
  // auxiliary_digest, may stay empty in an accepted record.
  r.package_blake3.assign(32, 0xab);
  r.rollout = 2500;
  r.withdrawn = true;
  return r;
}

// Protobuf's C++ code holds bytes fields as std::string. Copying by iterators keeps zero bytes,
// which a conversion through a C string would cut at.
std::string str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Copies field by field into the generated type, which acts as the reference encoder. A field
// added to the record must be added here too, or the two encodings stop matching once it is set.
pb::Release to_pb(const wire::Release& r) {
  pb::Release out;
  out.set_schema_version(r.schema_version);
  out.set_app_id(r.app_id);
  out.set_environment(r.environment);
  out.set_key_id(r.key_id);
  out.set_target(r.target);
  out.set_channel(r.channel);
  out.set_sequence(r.sequence);
  out.set_build(r.build);
  out.set_version(r.version);
  out.set_minimum_build(r.minimum_build);
  out.set_published_at(r.published_at);
  out.set_expires_at(r.expires_at);
  out.set_url(r.url);
  out.set_package_size(r.package_size);
  out.set_package_blake3(str(r.package_blake3));
  out.set_rollout(r.rollout);
  out.set_withdrawn(r.withdrawn);
  // Adds empty strings as well: an element of a repeated field is written even when it is empty,
  // unlike a single field at its default.
  for (const auto& requirement : r.requirements) out.add_requirements(requirement);
  out.set_auxiliary_digest(str(r.auxiliary_digest));
  return out;
}

bool openssl_verifies(const PublicKey& key, const std::string& message, const std::string& signature) {
  // Takes the raw public key bytes, without any key document around them.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest type is null because Ed25519 does its own hashing, and the whole message goes in
  // with one call because OpenSSL offers no piecewise form for it. Only 1 means success; errors
  // can be 0 or negative, so a plain truth test would accept some of them.
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // Reached whether or not the checks above succeeded, so both objects are freed on each path.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(ReleaseRecord, EncodesLikeProtoc) {
  wire::Release full = valid_release();
  // An empty element next to a filled one, together with the largest 64-bit and 32-bit numbers,
  // covers encodings that the valid record does not reach.
  full.requirements = {"", "macos-14"};
  full.auxiliary_digest.assign(32, 0x01);
  full.sequence = UINT64_MAX;
  full.rollout = UINT32_MAX;
  wire::Release defaults;
  defaults.schema_version = 1;  // everything else at its default value is left out
  // The last record has nothing set, so it also checks that the encoder adds no field of its own.
  for (const auto& record : {valid_release(), full, defaults, wire::Release{}}) {
    std::string expected;
    ASSERT_TRUE(to_pb(record).SerializeToString(&expected));
    EXPECT_EQ(str(record.encode()), expected);

    // The signature is 64 filler bytes. Only the outer encoding is compared here, and nothing
    // verifies it.
    wire::SignedRelease signed_record{record.encode(), Bytes(64, 0x5a)};
    pb::SignedRelease oracle;
    oracle.set_release(str(signed_record.release));
    oracle.set_signature(str(signed_record.signature));
    ASSERT_TRUE(oracle.SerializeToString(&expected));
    EXPECT_EQ(str(signed_record.encode()), expected);
  }
}

TEST(ReleaseRecord, SignatureCoversThePrefixAndTheEncoding) {
  const SigningKey key = new_key();
  auto out = sign(valid_release(), key);
  ASSERT_TRUE(out);
  pb::SignedRelease parsed;
  ASSERT_TRUE(parsed.ParseFromString(str(*out)));
  // The signed bytes are carried unchanged inside the outer message, so a reader can verify them
  // as received without encoding the record again.
  EXPECT_EQ(parsed.release(), str(valid_release().encode()));
  ASSERT_EQ(parsed.signature().size(), 64u);
  // The signed message is the 25 bytes of the prefix, one zero byte and the encoded record. The
  // length is passed explicitly and the zero added on its own, since a C string would stop before
  // it.
  EXPECT_TRUE(openssl_verifies(key.public_key(),
                               std::string("pelvane-release-record-v1", 25) + '\0' + parsed.release(),
                               parsed.signature()));
  // The record alone must not verify. This fails if signing ever drops the prefix, which keeps a
  // signature made for a release record from passing for other data.
  EXPECT_FALSE(openssl_verifies(key.public_key(), parsed.release(), parsed.signature()));
  // Canonical encoding and deterministic signatures: the same input gives the same bytes.
  EXPECT_EQ(*sign(valid_release(), key), *out);
}

TEST(ReleaseRecord, Validation) {
  struct Case {
    const char* name;
    std::function<void(wire::Release&)> change;
    std::string expected;  // empty: accepted
  };
  // Schema and requirements are judged first and give update.incompatible, so a record that is
  // also wrong elsewhere still gets that code. The row for build 0 lowers minimum_build to 0 as
  // well; otherwise 4000 above 0 would break another rule and hide the one being tested.
  const std::vector<Case> cases = {
      {"rollout 10,000", [](auto& r) { r.rollout = 10000; }, ""},
      {"minimum build equal to build", [](auto& r) { r.minimum_build = r.build; }, ""},
      {"published 0, expiring before", [](auto& r) { r.published_at = 0, r.expires_at = 0; }, ""},
      {"package of 1 GiB", [](auto& r) { r.package_size = 1ull << 30; }, ""},
      {"auxiliary digest of 32 bytes", [](auto& r) { r.auxiliary_digest.assign(32, 1); }, ""},
      {"schema 2", [](auto& r) { r.schema_version = 2; }, "update.incompatible"},
      {"requirements", [](auto& r) { r.requirements = {"x"}; }, "update.incompatible"},
      {"schema before app id", [](auto& r) { r.schema_version = 0, r.app_id = "x"; }, "update.incompatible"},
      {"app id", [](auto& r) { r.app_id = "Pelvane"; }, "update.invalid_manifest"},
      {"environment", [](auto& r) { r.environment = "staging"; }, "update.invalid_manifest"},
      {"target", [](auto& r) { r.target = "linux-X64"; }, "update.invalid_manifest"},
      {"channel", [](auto& r) { r.channel = "nightly"; }, "update.invalid_manifest"},
      {"key id with a blank", [](auto& r) { r.key_id = "a b"; }, "update.invalid_manifest"},
      {"version of 65 bytes", [](auto& r) { r.version = std::string(65, '1'); }, "update.invalid_manifest"},
      {"sequence 0", [](auto& r) { r.sequence = 0; }, "update.invalid_manifest"},
      {"build 0", [](auto& r) { r.build = 0, r.minimum_build = 0; }, "update.invalid_manifest"},
      {"minimum build above build", [](auto& r) { r.minimum_build = r.build + 1; },
       "update.invalid_manifest"},
      {"rollout 10,001", [](auto& r) { r.rollout = 10001; }, "update.invalid_manifest"},
      {"package size 0", [](auto& r) { r.package_size = 0; }, "update.invalid_manifest"},
      {"package above 1 GiB", [](auto& r) { r.package_size = (1ull << 30) + 1; }, "update.invalid_manifest"},
      {"digest of 31 bytes", [](auto& r) { r.package_blake3.resize(31); }, "update.invalid_manifest"},
      {"auxiliary digest of 1 byte", [](auto& r) { r.auxiliary_digest.assign(1, 1); },
       "update.invalid_manifest"},
      {"plain http", [](auto& r) { r.url = "http://example.com/p.zip"; }, "update.invalid_manifest"},
  };
  const SigningKey key = new_key();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row starts from a fresh valid record, so changes do not add up.
    wire::Release r = valid_release();
    row.change(r);
    auto out = sign(r, key);
    EXPECT_EQ(out ? std::string() : std::string(out.error().code()), row.expected);
  }
}

TEST(ReleaseRecord, TextRules) {
  // Segments of 200 bytes joined by "/", length bytes in all.
  auto long_path = [](std::size_t length) {
    // Position 200 of every 201 gets the slash, so segments stay below the 256 bytes refused
    // further down, and total length is the only rule at stake. Neither length used ends in a
    // slash: 2,028 and 2,029 bytes both stop within the eleventh segment.
    std::string out;
    while (out.size() < length) out += out.size() % 201 == 200 ? '/' : 'p';
    return out;
  };
  struct Case {
    std::string url;
    bool accepted;
  };
  const std::vector<Case> urls = {
      {"https://example.com/p.zip", true},
      {"https://a-b.example.com/x/y_z+1.2-3.zip", true},
      {"https://8.example.com/p", true},
      {"https://" + std::string(63, 'a') + ".com/p", true},
      {"https://" + std::string(64, 'a') + ".com/p", false},
      {"https://example.com/" + long_path(2048 - 20), true},
      {"https://example.com/" + long_path(2048 - 19), false},
      {"https://example.com/" + std::string(256, 'p'), false},
      {"https://192.168.0.1/p", false},
      {"https://localhost/p", false},
      {"https://example.com:443/p", false},
      {"https://user@example.com/p", false},
      {"https://example.com/p?x=1", false},
      {"https://example.com/a/../p", false},
      {"https://example.com/./p", false},
      {"https://example.com/", false},
      {"https://example.com", false},
      {"https://example.com/a//p", false},
      {"https://example.com/p/", false},
      {"https://example.com/p%20q", false},
      {"https://-example.com/p", false},
      {"https://example-.com/p", false},
      {"https://example..com/p", false},
      {"HTTPS://example.com/p", false},
      {"http://example.com/p", false},
  };
  for (const auto& row : urls) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(package_url(row.url), row.accepted);
  }
  // Identifiers are 1 to 64 bytes long; the lines below test both ends and the accepted
  // punctuation.
  EXPECT_TRUE(identifier(std::string(64, 'a')));
  EXPECT_TRUE(identifier("A-z_0.9+"));
  EXPECT_FALSE(identifier(""));
  EXPECT_FALSE(identifier(std::string(65, 'a')));
  EXPECT_FALSE(identifier("a/b"));

  // Upper-case digits are accepted on input, but printing always gives lower case, so the round
  // trip does not return the same text.
  const std::string hex = "AF1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  auto digest = digest_hex(hex);
  ASSERT_TRUE(digest);
  EXPECT_EQ(lower_hex(*digest), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // The first two have 63 and 65 digits. The last two are 64 characters long, so only the letter g
  // and the blank can be the reason; many number parsers would skip the blank.
  for (const std::string& bad : {hex.substr(1), hex + "0", hex.substr(2) + "g0", hex.substr(2) + " 0"}) {
    EXPECT_FALSE(digest_hex(bad)) << bad;
  }
}

TEST(ReleaseRecord, PackageDigestLimit) {
  TempDir tmp;
  struct Case {
    std::uint64_t size;
    std::string expected;
  };
  // Sparse files: read as zeros without taking disk space.
  for (const auto& row : {Case{1ull << 30, "1073741824 "}, Case{(1ull << 30) + 1, "update.limit"}}) {
    const auto path = tmp / "package";
    // Both rows use the same path, so the file is emptied on opening before it is stretched to the
    // row's size.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(row.size)), 0);
    FakeClock clock;
    auto out = run({"digest", "--package", path.string()}, {}, clock);
    // Compares only as many characters as the row expects: the size and a blank on success, the
    // code on failure. The digest of the large file is not checked.
    EXPECT_EQ((out ? *out : std::string(out.error().code())).substr(0, row.expected.size()), row.expected);
  }
}

// The "sign" command line with every flag, for a package file or for a size and digest.
struct SignCommand {
  TempDir tmp;
  FakeClock clock;
  fs::path key = tmp / "release.key";
  // The output has a folder of its own, apart from the key, so that a test can ask whether
  // anything at all was left there.
  fs::path output = tmp / "out" / "release.signed";

  SignCommand() {
    write_file(key, new_key_document(), 0600);
    // The folder must exist before the command runs, since sign does not create it: an output in a
    // missing folder gives update.io.
    fs::create_directories(output.parent_path());
  }
  std::vector<std::string> args() const {
    // The order matters to the test below, which swaps the package size and digest for a package
    // file by position, elements 3 to 6. The "+0" also shows that a plus sign and a minimum build
    // of 0 are accepted.
    return {"sign",
            "--key",
            key.string(),
            "--package-size",
            "5",
            "--package-blake3",
            std::string(64, 'A'),
            "--output",
            output.string(),
            "--environment",
            "test",
            "--key-id",
            "k1",
            "--target",
            "linux-x64",
            "--channel",
            "beta",
            "--sequence",
            "1",
            "--build",
            "42",
            "--version",
            "1.0",
            "--minimum-build",
            "+0",
            "--published-at",
            "0",
            "--expires-at",
            "0",
            "--url",
            "https://example.com/p.zip",
            "--rollout",
            "10000",
            "--withdrawn",
            "false"};
  }
  std::string run(std::vector<std::string> a) {
    auto out = updater::run(std::move(a), {}, clock);
    return out ? *out : std::string(out.error().code());
  }
};

std::vector<std::string> with(std::vector<std::string> args, const std::string& flag, std::string value) {
  // Works on its own copy, so calls can be nested. A flag already there has its value replaced,
  // because giving it twice would be refused; a new one goes at the end with its value.
  auto at = std::find(args.begin(), args.end(), flag);
  if (at == args.end())
    args.insert(args.end(), {flag, std::move(value)});
  else
    *(at + 1) = std::move(value);
  return args;
}

TEST(SignCommand, WritesOneNewFileOrNothing) {
  SignCommand c;
  const auto package = c.tmp / "update.zip";
  write_file(package, "hello");
  auto with_package = c.args();
  // Removes --package-size, --package-blake3 and their values, elements 3 to 6, then puts
  // --package in their place.
  with_package.erase(with_package.begin() + 3, with_package.begin() + 7);
  with_package.insert(with_package.begin() + 3, {"--package", package.string()});
  auto key_81 = c.tmp / "release-81.key";
  {
    // The same key with its public key in the [1] IMPLICIT form.
    std::string document = read_file(c.key);
    // Three bytes take the place of five, so the document becomes two bytes shorter: 48 kept, 3
    // new and 32 of key make 83.
    document = document.substr(0, 48) + std::string("\x81\x21\x00", 3) + document.substr(53);
    // The outer length must follow the change. It leaves out the two leading bytes, so 83 bytes
    // give 81, which is 0x51.
    document[1] = 0x51;
    write_file(key_81, document);
  }
  auto remove_flag = [](std::vector<std::string> a, const std::string& flag) {
    auto at = std::find(a.begin(), a.end(), flag);
    a.erase(at, at + 2);
    return a;
  };
  write_file(c.tmp / "v1.key",
             std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) +
                 std::string(32, '\x07'));
  // Key files are limited to 16,384 bytes. The first file is one byte over and gives update.limit;
  // the second is read in full and then refused as update.signature, because it holds no key.
  write_file(c.tmp / "big.key", std::string(16385, 'k'));
  write_file(c.tmp / "16384.key", std::string(16384, 'k'));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
  };
  // The first row also lacks --output, yet it must report the key's size, which shows that the key
  // is read before the other flags are looked at. A package file and an explicit size exclude each
  // other, so giving both is refused and neither is preferred.
  const std::vector<Case> cases = {
      {"a key of 16,385 bytes fails before any other flag",
       remove_flag(with(c.args(), "--key", (c.tmp / "big.key").string()), "--output"), "update.limit"},
      {"a key of 16,384 bytes is read", with(c.args(), "--key", (c.tmp / "16384.key").string()),
       "update.signature"},
      {"a key without its public key", with(c.args(), "--key", (c.tmp / "v1.key").string()),
       "update.signature"},
      {"a missing key", with(c.args(), "--key", (c.tmp / "none").string()), "update.io"},
      {"package and package size", with(with_package, "--package-size", "5"), "update.invalid_manifest"},
      {"missing package", with(with_package, "--package", (c.tmp / "none").string()), "update.io"},
      {"63 hex digits", with(c.args(), "--package-blake3", std::string(63, 'a')), "update.invalid_manifest"},
      {"65 hex digits", with(c.args(), "--package-blake3", std::string(65, 'a')), "update.invalid_manifest"},
      {"rollout above 32 bits", with(c.args(), "--rollout", "4294967296"), "update.invalid_manifest"},
      {"rollout 10,001", with(c.args(), "--rollout", "10001"), "update.invalid_manifest"},
      {"withdrawn yes", with(c.args(), "--withdrawn", "yes"), "update.invalid_manifest"},
      {"missing url", remove_flag(c.args(), "--url"), "update.invalid_manifest"},
      {"unknown flag", with(c.args(), "--notes", "x"), "update.invalid_manifest"},
      {"output in a missing folder", with(c.args(), "--output", (c.tmp / "none/out").string()), "update.io"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(c.run(row.args), row.expected);
    // Checked after each row, so a failed run may leave neither a partial output nor a temporary
    // file.
    EXPECT_TRUE(fs::is_empty(c.output.parent_path()));
  }

  // Both key forms and both package inputs sign the same record.
  EXPECT_EQ(c.run(c.args()), "signed");
  // Kept as the reference that the second key form must reproduce byte for byte. This works
  // because Ed25519 signatures are deterministic.
  const std::string first = read_file(c.output);
  // Exactly 0600: the owner may read and write, and nobody else has access.
  EXPECT_EQ(fs::status(c.output).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The output has to go before each new run, because the command refuses a path that already
  // exists.
  fs::remove(c.output);
  EXPECT_EQ(c.run(with(c.args(), "--key", key_81.string())), "signed");
  EXPECT_EQ(read_file(c.output), first);
  fs::remove(c.output);
  // Describes the package by hand: "hello" is 5 bytes, and the digest is its BLAKE3 value. The
  // next run computes both from the file, so equal outputs show that the two ways in agree.
  EXPECT_EQ(
      c.run(with(with(c.args(), "--package-size", "5"), "--package-blake3",
                 lower_hex(*digest_hex("ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f")))),
      "signed");
  EXPECT_EQ(c.run(with(with_package, "--output", (c.tmp / "from-package").string())), "signed");
  EXPECT_EQ(read_file(c.tmp / "from-package"), read_file(c.output));

  // An existing output is never replaced, and no temporary file stays.
  write_file(c.output, "keep");
  // The parts of the command line are the ones that signed successfully above, so the existing
  // file is the only reason to fail.
  EXPECT_EQ(c.run(c.args()), "update.io");
  EXPECT_EQ(read_file(c.output), "keep");
  std::vector<std::string> names;
  // Lists the folder instead of looking for a known temporary name, so a leftover is found
  // whatever it is called.
  for (const auto& entry : fs::directory_iterator(c.output.parent_path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"release.signed"});
}

}  // namespace
}  // namespace pelvane::updater
