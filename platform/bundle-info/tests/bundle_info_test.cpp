// bundle-info as the host program and the installer both read it: every line form, every
// value rule, the size limit and the kinds of file that are refused.

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <pelvane/platform/bundle_info.hpp>
#include <pelvane/testing/temp_dir.hpp>

namespace pelvane::platform {
namespace {

using test_support::TempDir;

// The stream is a temporary, so the file is closed, with its bytes written, when the statement
// ends. Earlier content is replaced, which lets rows reuse one name.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Ends in a newline so that a row can append one more line to it.
const std::string kGood = "identifier=io.example.app\nversion=7\nexecutable=pelvane\n";

// A short version that brings the whole file to total bytes.
std::string shortVersionFilling(std::size_t total) {
  // kGood takes 55 bytes and the key, "=" and newline 15, so a total of 65536 leaves 65466 digits.
  // The total must be at least 70, or the unsigned subtraction wraps.
  return std::string(total - kGood.size() - std::string_view("short_version=\n").size(), '1');
}

// Each row is written to the same file and read back. Rows that break one rule keep the rest of
// the file good, so that the refusal comes from that rule.
TEST(Bundle, BundleInfoFollowsTheInstallerRules) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    bool readable;
    // The defaults let a row leave off what it does not change.
    std::optional<std::string> short_version = std::nullopt;
    std::string identifier = "io.example.app";
  };
  // 98 + 1 + 101 = 200 bytes, the longest identifier accepted; a later row appends "c" to make
  // 201.
  const std::string long_identifier = std::string(98, 'a') + "." + std::string(101, 'b');
  const Case cases[] = {
      {"plain", kGood + "short_version=1.2.3\n", true, "1.2.3"},
      {"no short version", kGood, true},
      {"empty short version", kGood + "short_version=\n", true, ""},
      {"keys in another order", "executable=pelvane\nversion=7\nidentifier=io.example.app\n", true},
      {"an unknown key", kGood + "channel=beta\n", true},
      {"no final newline", "identifier=io.example.app\nversion=7\nexecutable=pelvane", true},
      {"trimmed values", "identifier= io.example.app \nversion=\t7\r\nexecutable=pelvane  \n", true},
      {"identifier of 200 bytes", "identifier=" + long_identifier + "\nversion=7\nexecutable=pelvane\n", true,
       std::nullopt, long_identifier},

      {"empty file", "", false},
      {"key twice", kGood + "version=8\n", false},
      {"line without =", kGood + "junk\n", false},
      {"blank line", "identifier=io.example.app\n\nversion=7\nexecutable=pelvane\n", false},
      {"two final newlines", kGood + "\n", false},
      {"key with a blank", "identifier=io.example.app\nversion =7\nexecutable=pelvane\n", false},
      {"identifier without a dot", "identifier=app\nversion=7\nexecutable=pelvane\n", false},
      {"identifier with _", "identifier=io.ex_ample\nversion=7\nexecutable=pelvane\n", false},
      {"identifier with an empty part", "identifier=io..app\nversion=7\nexecutable=pelvane\n", false},
      {"identifier ending in a dot", "identifier=io.app.\nversion=7\nexecutable=pelvane\n", false},
      {"identifier of 201 bytes", "identifier=" + long_identifier + "c\nversion=7\nexecutable=pelvane\n", false},
      {"identifier missing", "version=7\nexecutable=pelvane\n", false},
      {"version missing", "identifier=io.example.app\nexecutable=pelvane\n", false},
      {"version blank", "identifier=io.example.app\nversion= \nexecutable=pelvane\n", false},
      {"version with ..", "identifier=io.example.app\nversion=7..8\nexecutable=pelvane\n", false},
      {"executable missing", "identifier=io.example.app\nversion=7\n", false},
      {"executable with /", "identifier=io.example.app\nversion=7\nexecutable=bin/pelvane\n", false},
      {"executable ..", "identifier=io.example.app\nversion=7\nexecutable=..\n", false},
      {"not UTF-8", kGood + "short_version=\xFF\n", false},
      {"overlong UTF-8", kGood + "short_version=\xC0\xAF\n", false},
      {"UTF-8 surrogate", kGood + "short_version=\xED\xA0\x80\n", false},
      {"UTF-8 past U+10FFFF", kGood + "short_version=\xF4\x90\x80\x80\n", false},
      {"UTF-8 cut short", kGood + "short_version=\xE2\x82", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    writeFile(dir / "bundle-info", row.content);
    const auto info = read_bundle_info(dir.path());
    // A mismatch ends the whole test here, since the checks below read through info.
    ASSERT_EQ(info.has_value(), row.readable);
    if (!info) continue;
    EXPECT_EQ(info->identifier, row.identifier);
    // The readable rows differ in form only, so they share this version and executable.
    EXPECT_EQ(info->version, "7");
    EXPECT_EQ(info->executable, "pelvane");
    // Compares optionals, so a missing short version and an empty one are told apart.
    EXPECT_EQ(info->short_version, row.short_version);
  }
}

// Covers what the name may stand for on disk, then the size limit from both sides.
TEST(Bundle, BundleInfoIsASmallRegularFileNeverALink) {
  TempDir dir;
  writeFile(dir / "elsewhere", kGood);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*make)(const TempDir& dir);
  };
  const Case cases[] = {
      {"missing", [](const TempDir&) {}},
      {"a link to a good file",
       [](const TempDir& d) { std::filesystem::create_symlink(d / "elsewhere", d / "bundle-info"); }},
      {"a folder", [](const TempDir& d) { std::filesystem::create_directory(d / "bundle-info"); }},
      // Opening must not wait for a writer.
      {"a pipe", [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "bundle-info").c_str(), 0600), 0); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Clears the previous row's entry. A link is removed itself, not its target, so "elsewhere"
    // stays, and a missing name is no error.
    std::filesystem::remove_all(dir / "bundle-info");
    // An ASSERT inside a lambda returns from that lambda only; the failure is recorded and the
    // loop goes on.
    row.make(dir);
    EXPECT_FALSE(read_bundle_info(dir.path()));
  }
  // The last row left a pipe, and opening that for writing would wait for a reader.
  std::filesystem::remove_all(dir / "bundle-info");
  // Exactly 65536 bytes: the reader's buffer keeps its one spare byte unused.
  writeFile(dir / "bundle-info", kGood + "short_version=" + shortVersionFilling(kMaxBundleInfoBytes) + "\n");
  const auto at_limit = read_bundle_info(dir.path());
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->short_version.value_or("").size(), shortVersionFilling(kMaxBundleInfoBytes).size());
  // One digit more makes 65537 bytes, which fills the spare byte and so is refused.
  writeFile(dir / "bundle-info", kGood + "short_version=" + shortVersionFilling(kMaxBundleInfoBytes + 1) + "\n");
  EXPECT_FALSE(read_bundle_info(dir.path())) << "one byte over the limit";
}

}  // namespace
}  // namespace pelvane::platform
