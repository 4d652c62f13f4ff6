// The bundle seal: what can be sealed, and every change to a sealed bundle that verification
// must refuse, alone and against an installed bundle.

#include "platform/seal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/package_digest.hpp"
#include "lib/text.hpp"
#include "pelvane/base/blake3.hpp"
#include "test_support.hpp"

namespace pelvane::updater::platform {
namespace {

using namespace testing;

// Flattens either outcome to one string, so a table row can expect "ok" or an error code and a
// mismatch prints the code that came back.
std::string code_of(const UpdateResult<Signer>& result) {
  return result ? std::string("ok") : std::string(result.error().code());
}

TEST(Seal, ManifestLayout) {
  TempDir tmp;
  const SigningKey key = new_key();
  const fs::path bundle = tmp / "Pelvane";
  make_bundle(bundle, 41, "exit 0");
  auto sealed = sign_bundle(bundle, key);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->identifier, kIdentifier);
  EXPECT_EQ(sealed->key, key.public_key());

  const std::string manifest = read_file(bundle / "seal/manifest");
  const std::string script = read_file(bundle / "bin/pelvane");
  const std::string library = read_file(bundle / "lib/libpelvane_ffi.so");
  const std::string info = read_file(bundle / "bundle-info");
  const std::string data = read_file(bundle / "share/pelvane/data.txt");
  // Builds the row expected for a regular file: type, path, size in decimal and BLAKE3 digest in
  // lower-case hex, split by tabs. The data file holds 3000 bytes, so its row has 3000 in the
  // third column.
  auto line = [](std::string type, std::string path, const std::string& content) {
    return type + "\t" + path + "\t" + std::to_string(content.size()) + "\t" +
           lower_hex(blake3(as_bytes(content))) + "\n";
  };
  // The whole text is compared, so the order counts too: rows run by path, which puts a folder
  // right before its contents and "bin/pelvane" before "bundle-info". Folder rows carry no size or
  // digest, a link row carries its target instead, and the seal folder has no row at all.
  EXPECT_EQ(manifest, "pelvane-bundle-seal\t1\nidentifier\tcom.example.pelvane\nkey\t" +
                          lower_hex(key.public_key()) + "\n" + "d\tbin\n" + line("x", "bin/pelvane", script) +
                          line("f", "bundle-info", info) + "d\tlib\n" +
                          line("f", "lib/libpelvane_ffi.so", library) +
                          "l\tlib/libpelvane_ffi.so.1\tlibpelvane_ffi.so\n" + "d\tshare\n" +
                          "d\tshare/pelvane\n" + line("f", "share/pelvane/data.txt", data));
  // A raw Ed25519 signature is 64 bytes, so this also rules out hex text or a trailing newline.
  EXPECT_EQ(fs::file_size(bundle / "seal/signature"), 64u);
  // Checks the signature over the manifest's exact bytes with the bare Ed25519 routine,
  // independently of the bundle verification called at the end of the test.
  EXPECT_TRUE(
      verify_ed25519(key.public_key(), as_bytes(manifest), as_bytes(read_file(bundle / "seal/signature"))));

  // Sealing again over its own seal gives the same manifest.
  ASSERT_TRUE(sign_bundle(bundle, key));
  // The seal folder already existed during the second signing. Had its files been listed, this
  // manifest would have gained rows.
  EXPECT_EQ(read_file(bundle / "seal/manifest"), manifest);
  EXPECT_EQ(code_of(verify_platform_signature(bundle, std::nullopt)), "ok");
}

// Moves the file aside and leaves a link to it in its place.
void link_in_place(const fs::path& file) {
  // The rename comes first because a link cannot be created over an existing name. The target is a
  // bare file name, so bin/pelvane becomes a link to pelvane.real beside it: it resolves, stays
  // inside the bundle and leads to the same bytes, which leaves the link itself as the only reason
  // to refuse.
  fs::rename(file, file.string() + ".real");
  fs::create_symlink(file.filename().string() + ".real", file);
}

void append(const fs::path& file, std::string_view text) {
  // The old content is read in full before write_file truncates the file. The mode falls back to
  // write_file's default of 0644.
  write_file(file, read_file(file) + std::string(text));
}

// A relative path of this many parts: "share/d/.../d/end".
fs::path deep_path(std::size_t parts) {
  // "share" and "end" are two of the parts, so the loop adds parts - 2 folders: deep_path(4) runs
  // it for i = 2 and 3 and gives share/d/d/end. Any count below 2 still gives share/end.
  fs::path path = "share";
  for (std::size_t i = 2; i < parts; ++i) path /= "d";
  return path / "end";
}

// The accepting side of two limits: a path of exactly kMaxBundleDepth parts, and a name with a
// space and multi-byte UTF-8 sequences. The refusing side, one part deeper or with malformed
// bytes, is in the next test.
TEST(Seal, DeepestPathAndNamesBeyondAscii) {
  TempDir tmp;
  const fs::path bundle = tmp / "Pelvane";
  make_bundle(bundle, 41, "exit 0");
  write_file(bundle / deep_path(kMaxBundleDepth), "x");
  write_file(bundle / "share/caf\xc3\xa9 \xe6\x97\xa5.txt", "x");
  const SigningKey key = new_key();
  ASSERT_TRUE(sign_bundle(bundle, key));
  EXPECT_TRUE(verify_platform_signature(bundle, std::nullopt));
}

TEST(Seal, RefusesWhatCannotBeSealed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  // Each row breaks one rule in a bundle that could otherwise be sealed. The link "../../x" sits
  // in share, so its first ".." reaches the bundle's root and the second leaves it. Appending
  // "version=2" repeats a key that make_bundle has already written, and appending a lone newline
  // adds an empty line, which has no "=".
  const std::vector<Case> cases = {
      {"set-user-id file", [](const fs::path& b) { ::chmod((b / "bin/pelvane").c_str(), 04755); }},
      {"sticky folder", [](const fs::path& b) { ::chmod((b / "share").c_str(), 01755); }},
      {"control byte in a name", [](const fs::path& b) { write_file(b / "share/a\nb", "x"); }},
      {"DEL in a link target", [](const fs::path& b) { fs::create_symlink("a\x7f", b / "share/l"); }},
      {"absolute link", [](const fs::path& b) { fs::create_symlink("/etc/passwd", b / "share/l"); }},
      {"link leaving the bundle", [](const fs::path& b) { fs::create_symlink("../../x", b / "share/l"); }},
      {"fifo", [](const fs::path& b) { ::mkfifo((b / "share/fifo").c_str(), 0644); }},
      {"no bundle-info", [](const fs::path& b) { fs::remove(b / "bundle-info"); }},
      {"bundle-info as a link", [](const fs::path& b) { link_in_place(b / "bundle-info"); }},
      {"key given twice", [](const fs::path& b) { append(b / "bundle-info", "version=2\n"); }},
      {"line without =", [](const fs::path& b) { append(b / "bundle-info", "\n"); }},
      {"identifier without a dot",
       [](const fs::path& b) {
         // The executable named here does exist, so the missing dot in the identifier is what has
         // to be refused.
         write_file(b / "bundle-info", "identifier=pelvane\nversion=1\nexecutable=pelvane\n");
       }},
      {"executable not sealed as executable",
       [](const fs::path& b) { ::chmod((b / "bin/pelvane").c_str(), 0644); }},
      {"executable missing", [](const fs::path& b) { fs::remove(b / "bin/pelvane"); }},
      {"executable is a link", [](const fs::path& b) { link_in_place(b / "bin/pelvane"); }},
      {"executable with a path",
       [](const fs::path& b) {
         // Taken relative to bin, "../bin/pelvane" still reaches the real executable, so a check
         // that the file exists would let it pass. The refusal has to come from the value being a
         // path and not a plain name.
         write_file(b / "bundle-info", "identifier=a.b\nversion=1\nexecutable=../bin/pelvane\n");
       }},
      {"seal holding another file", [](const fs::path& b) { write_file(b / "seal/notes", "x"); }},
      {"name that is not UTF-8", [](const fs::path& b) { write_file(b / "share/x\xff", "x"); }},
      {"overlong UTF-8 in a link target",
       [](const fs::path& b) { fs::create_symlink("\xc0\xaf", b / "share/l"); }},
      {"path deeper than extraction takes",
       [](const fs::path& b) { write_file(b / deep_path(kMaxBundleDepth + 1), "x"); }},
  };
  const SigningKey key = new_key();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    const fs::path bundle = tmp / "Pelvane";
    make_bundle(bundle, 41, "exit 0");
    // Gives every row the same starting point, an empty seal folder, and not just the row that
    // writes seal/notes.
    fs::create_directories(bundle / "seal");
    row.change(bundle);
    EXPECT_EQ(code_of(sign_bundle(bundle, key)), "update.platform_signature");
    // A refusal must also leave no manifest behind, so a failed signing cannot be taken for a
    // partly sealed bundle.
    EXPECT_FALSE(fs::exists(bundle / "seal/manifest"));
  }
}

TEST(Seal, VerificationRefusesEveryChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& candidate, const fs::path& installed)> change;
    // When false, no installed bundle is passed and the candidate is judged by its own seal alone.
    bool against_installed;
    std::string expected;
  };
  const SigningKey other_key = new_key();
  // Rewrites the whole file with mode 0644. The bundle files it is used on have that mode already,
  // so their content is the only thing that changes.
  auto edit = [](const fs::path& file, auto change) {
    std::string content = read_file(file);
    change(content);
    write_file(file, content);
  };
  // Some rows are accepted on purpose. Mode 0654 gives execute to the group but not the owner and
  // passes, while 0744 gives it to the owner and is refused, so the owner's bit is the one that
  // counts. Sealing with another key passes alone but not against an installed bundle. Turning the
  // last "d" of the data file into "e" keeps its size at 3000, so only the digest can reveal it.
  const std::vector<Case> cases = {
      {"unchanged", [](auto&, auto&) {}, true, "ok"},
      {"unchanged, alone", [](auto&, auto&) {}, false, "ok"},
      {"changed content",
       [&](auto& c, auto&) { edit(c / "lib/libpelvane_ffi.so", [](auto& s) { s[0] ^= 1; }); }, true,
       "update.platform_signature"},
      {"same size, other bytes, alone",
       [&](auto& c, auto&) { edit(c / "share/pelvane/data.txt", [](auto& s) { s.back() = 'e'; }); }, false,
       "update.platform_signature"},
      {"extra file", [](auto& c, auto&) { write_file(c / "share/extra", ""); }, true,
       "update.platform_signature"},
      {"extra folder", [](auto& c, auto&) { fs::create_directory(c / "share/extra"); }, true,
       "update.platform_signature"},
      {"missing file", [](auto& c, auto&) { fs::remove(c / "share/pelvane/data.txt"); }, true,
       "update.platform_signature"},
      {"execute bit added", [](auto& c, auto&) { ::chmod((c / "bundle-info").c_str(), 0744); }, true,
       "update.platform_signature"},
      {"group execute bit only is not sealed",
       [](auto& c, auto&) { ::chmod((c / "bundle-info").c_str(), 0654); }, true, "ok"},
      {"file replaced by a link",
       [](auto& c, auto&) {
         // The comma runs the removal first; creating the link would fail while the name is taken.
         fs::remove(c / "lib/libpelvane_ffi.so"), fs::create_symlink("x", c / "lib/libpelvane_ffi.so");
       },
       true, "update.platform_signature"},
      {"link retargeted",
       [](auto& c, auto&) {
         // The new target stays inside lib, so the link breaks no rule on where links may lead. It
         // only differs from the target recorded in the manifest.
         fs::remove(c / "lib/libpelvane_ffi.so.1"),
             fs::create_symlink("other", c / "lib/libpelvane_ffi.so.1");
       },
       true, "update.platform_signature"},
      {"link leaving",
       [](auto& c, auto&) {
         // From lib, one ".." reaches the bundle's root and the other two go above it.
         fs::remove(c / "lib/libpelvane_ffi.so.1"),
             fs::create_symlink("../../..", c / "lib/libpelvane_ffi.so.1");
       },
       true, "update.platform_signature"},
      {"bundle-info missing", [](auto& c, auto&) { fs::remove(c / "bundle-info"); }, true,
       "update.platform_signature"},
      {"broken signature", [&](auto& c, auto&) { edit(c / "seal/signature", [](auto& s) { s[10] ^= 1; }); },
       false, "update.platform_signature"},
      {"manifest edited", [&](auto& c, auto&) { edit(c / "seal/manifest", [](auto& s) { s += "d\tx\n"; }); },
       false, "update.platform_signature"},
      {"seal missing", [](auto& c, auto&) { fs::remove_all(c / "seal"); }, false,
       "update.platform_signature"},
      {"signature missing", [](auto& c, auto&) { fs::remove(c / "seal/signature"); }, false,
       "update.platform_signature"},
      {"another key", [&](auto& c, auto&) { ASSERT_TRUE(sign_bundle(c, other_key)); }, true,
       "update.platform_signature"},
      {"another key, alone", [&](auto& c, auto&) { ASSERT_TRUE(sign_bundle(c, other_key)); }, false, "ok"},
      {"another identifier, same key",
       [&](auto& c, auto& i) {
         // Turns com.example.pelvane into com.another.pelvane. The candidate is then sealed again,
         // so its own seal is valid and only the comparison with the installed identifier can
         // refuse it.
         edit(c / "bundle-info", [](auto& s) { s.replace(s.find("example"), 7, "another"); });
         // The lambda cannot see the loop's key, so it loads the same one from the document stored
         // beside the installed bundle.
         ASSERT_TRUE(sign_bundle(c, *SigningKey::from_pkcs8(as_bytes(read_file(i.parent_path() / "key")))));
       },
       true, "update.platform_signature"},
      {"unsealed installed bundle", [](auto&, auto& i) { fs::remove_all(i / "seal"); }, true,
       "update.platform_signature"},
      {"installed seal with a broken signature",
       [&](auto&, auto& i) { edit(i / "seal/signature", [](auto& s) { s[0] ^= 1; }); }, true,
       "update.platform_signature"},
      {"installed bundle as a link",
       [](auto&, auto& i) {
         // The installed path still leads to the same validly sealed bundle, so the refusal is
         // about the path being a link.
         fs::rename(i, i.string() + "-real"), fs::create_symlink(i.string() + "-real", i);
       },
       true, "update.platform_signature"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    const std::string document = new_key_document();
    // Kept on disk for the row that has to seal the candidate again with the original key.
    write_file(tmp / "key", document);
    const SigningKey key = *SigningKey::from_pkcs8(as_bytes(document));
    const fs::path installed = tmp / "installed";
    const fs::path candidate = tmp / "staging/Pelvane";
    // The two bundles share key and identifier but differ in build, 41 and 42, and so in content.
    // The "unchanged" row therefore shows that an update need not match the installed files.
    make_sealed_bundle(installed, 41, key);
    make_sealed_bundle(candidate, 42, key);
    row.change(candidate, installed);
    auto result =
        verify_platform_signature(candidate, row.against_installed ? std::optional(installed) : std::nullopt);
    EXPECT_EQ(code_of(result), row.expected);
  }
}

TEST(Seal, CandidatePath) {
  TempDir tmp;
  const SigningKey key = new_key();
  make_sealed_bundle(tmp / "Pelvane", 42, key);
  fs::create_symlink(tmp / "Pelvane", tmp / "link");
  // Makes the relative path "Pelvane" lead to a real sealed bundle, so those rows are refused for
  // being relative and not for being missing.
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  struct Case {
    const char* name;
    fs::path candidate;
    std::optional<fs::path> installed;
    std::string expected;
  };
  // Only the missing candidate is expected to give update.io. A path that exists but is a link, is
  // relative or names a file counts as a signature failure.
  for (const auto& row :
       {Case{"sealed", tmp / "Pelvane", std::nullopt, "ok"},
        Case{"link to a sealed bundle", tmp / "link", std::nullopt, "update.platform_signature"},
        Case{"relative path", "Pelvane", std::nullopt, "update.platform_signature"},
        Case{"missing", tmp / "missing", std::nullopt, "update.io"},
        Case{"relative installed path", tmp / "Pelvane", fs::path("Pelvane"), "update.platform_signature"},
        Case{"a file", tmp / "Pelvane/bundle-info", std::nullopt, "update.platform_signature"}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(code_of(verify_platform_signature(row.candidate, row.installed)), row.expected);
  }
  // The working directory belongs to the whole process, so it is moved out of the temporary folder
  // before tmp goes out of scope. The loop uses EXPECT, so a failing row does not skip this.
  ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
}  // namespace pelvane::updater::platform
