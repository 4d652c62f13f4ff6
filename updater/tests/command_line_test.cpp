// The command line and the hand-off: flag rules, subcommand names, hand-off edge cases, the
// result lines and the order in which failures are reported.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "install/handoff.hpp"
#include "install/plan.hpp"
#include "lib/files.hpp"
#include "lib/flags.hpp"
#include "program.hpp"
#include "test_support.hpp"

namespace pelvane::updater {
namespace {

using namespace testing;
using Args = std::vector<std::string>;

// Runs the updater inside the test process with a fake clock and compares one string per run: the
// result line on success, the error code on failure. With arguments, a run parses the flags and
// goes on to a subcommand; with an empty list it takes the same arguments, one per line, from the
// hand-off file. The shared apply line names a platform that is refused only after the wait, so a
// run can pass its flag checks without installing anything. Many refusals share one code, so some
// tests also look at the log, the hand-off file or the parsers themselves.
std::string outcome(const UpdateResult<std::string>& result) {
  return result ? *result : std::string(result.error().code());
}

// The temporary folder acts as the support folder, the first Environment field, and the two
// fallbacks stay unset. tmp must be declared first, because environment and handoff are
// initialised from it in member order.
struct Support {
  TempDir tmp;
  install::Environment environment{tmp.path().string(), std::nullopt, std::nullopt};
  fs::path handoff = tmp / "updates/apply/handoff";
  FakeClock clock;

  std::string run(Args args) { return outcome(updater::run(std::move(args), environment, clock)); }
};

// An apply line whose work is refused right after its flags: the platform waits, then fails.
Args apply_args(const fs::path& root) {
  // One subcommand and eight name and value pairs, 17 strings in all. The hand-off tests write the
  // same list as lines, so a flag added here changes both ways in.
  return {"apply",
          "--package",
          (root / "update.zip").string(),
          "--app",
          (root / "app").string(),
          "--health",
          (root / "health").string(),
          "--work",
          (root / "work").string(),
          "--platform",
          "windows",
          "--wait-pid",
          "4294967295",
          "--build",
          "7",
          "--relaunch",
          "false"};
}

TEST(CommandLine, FlagRules) {
  Support s;
  std::string empty_file = (s.tmp / "empty").string();
  write_file(empty_file, "");
  // A digest result is the size in bytes, a blank and the BLAKE3 digest in lower-case hex; an
  // empty file gives size 0 and the digest of no input.
  const std::string digest_of_empty = "0 af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  // The count includes --package: with_flags(24) adds --extra1 to --extra23, and with_flags(25)
  // adds one more.
  auto with_flags = [&](std::size_t count) {
    Args args = {"digest", "--package", empty_file};
    for (std::size_t i = 1; i < count; ++i) args.insert(args.end(), {"--extra" + std::to_string(i), "x"});
    return args;
  };
  struct Case {
    const char* name;
    Args args;
    std::string expected;
  };
  // Several rows break two rules at once or share a code with their neighbour. The change from
  // update.invalid_manifest to update.io is what shows that the flags were accepted and the file
  // was tried: a path of "/" and 4,095 letters is exactly 4,096 bytes and gets that far.
  const std::vector<Case> cases = {
      {"digest", {"digest", "--package", empty_file}, digest_of_empty},
      {"24 flags are parsed, the extra ones refused afterwards", with_flags(24), "update.invalid_manifest"},
      {"25 flags", with_flags(25), "update.invalid_manifest"},
      {"flag given twice",
       {"digest", "--package", empty_file, "--package", empty_file},
       "update.invalid_manifest"},
      {"name without value", {"digest", "--package"}, "update.invalid_manifest"},
      {"name without dashes", {"digest", "package", empty_file}, "update.invalid_manifest"},
      {"single dash", {"digest", "-package", empty_file}, "update.invalid_manifest"},
      {"unknown subcommand", {"Apply"}, "update.invalid_manifest"},
      {"flag rules come before the subcommand name", {"nope", "--a"}, "update.invalid_manifest"},
      {"value of 4,097 bytes", {"digest", "--package", std::string(4097, 'a')}, "update.invalid_manifest"},
      {"value of 4,096 bytes reaches the open",
       {"digest", "--package", "/" + std::string(4095, 'a')},
       "update.io"},
      {"value starting with dashes is a value", {"digest", "--package", "--package"}, "update.io"},
      {"digest without --package", {"digest"}, "update.invalid_manifest"},
      {"digest with another flag",
       {"digest", "--package", empty_file, "--x", "y"},
       "update.invalid_manifest"},
      {"digest of a missing file", {"digest", "--package", (s.tmp / "missing").string()}, "update.io"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(s.run(row.args), row.expected);
  }
  // Of 24 flags, a test with only known ones: the flag map holds all 24.
  std::vector<std::string> pairs;
  // The names run from --f0 to --f23, which makes 48 strings. Parsing them directly shows that 24
  // flags fit, which the rows above cannot, since 24 and 25 flags end in the same code there.
  for (int i = 0; i < 24; ++i) pairs.insert(pairs.end(), {"--f" + std::to_string(i), "v"});
  auto flags = FlagMap::parse(pairs);
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->lookup("f23"), "v");
  // A lookup takes the value out of the map, so a second one finds nothing. What remains after a
  // command has fetched its flags is therefore unknown to it.
  EXPECT_FALSE(flags->lookup("f23"));
}

TEST(CommandLine, Numbers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // One leading plus and leading zeros are accepted, blanks and a minus are not.
  // 18446744073709551615 is the largest 64-bit value; one more must be refused and not wrap round
  // to 0.
  for (const auto& row :
       {Case{"7", 7}, Case{"+7", 7}, Case{"007", 7}, Case{"18446744073709551615", UINT64_MAX},
        Case{"-7", std::nullopt}, Case{"7 ", std::nullopt}, Case{" 7", std::nullopt}, Case{"", std::nullopt},
        Case{"+", std::nullopt}, Case{"++7", std::nullopt}, Case{"18446744073709551616", std::nullopt},
        Case{"0x7", std::nullopt}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_decimal(row.text), row.value);
  }
}

TEST(CommandLine, ApplyFlags) {
  Support s;
  const fs::path root = s.tmp.path();
  // Erases the name and the value after it, so the rest still pairs up and the row tests a missing
  // flag, not a broken list. The flag must be present in the apply line.
  auto without = [&](std::string_view flag) {
    Args args = apply_args(root);
    auto at = std::find(args.begin(), args.end(), flag);
    args.erase(at, at + 2);
    return args;
  };
  auto with = [&](std::string_view flag, std::string value) {
    Args args = apply_args(root);
    *(std::find(args.begin(), args.end(), flag) + 1) = std::move(value);
    return args;
  };
  Args extra = apply_args(root);
  extra.insert(extra.end(), {"--verbose", "true"});
  struct Case {
    const char* name;
    Args args;
    std::string expected;
  };
  // The first row is the unchanged apply line; the others alter one flag each, so the code can be
  // put down to that change. For the pid, 4294967295 passes in the first row and 4294967296, one
  // more than 32 bits hold, is refused.
  const std::vector<Case> cases = {
      {"valid flags reach the platform check after the wait", apply_args(root),
       "update.unsupported_platform"},
      {"relative package", with("--package", "update.zip"), "update.invalid_manifest"},
      {"missing app", without("--app"), "update.invalid_manifest"},
      {"health not named health", with("--health", (root / "health.txt").string()),
       "update.invalid_manifest"},
      {"health folder", with("--health", (root / "health/").string()), "update.invalid_manifest"},
      {"unknown platform", with("--platform", "Linux"), "update.unsupported_platform"},
      {"missing platform", without("--platform"), "update.unsupported_platform"},
      {"platform comes before the numbers", with("--platform", "beos"), "update.unsupported_platform"},
      {"pid 0", with("--wait-pid", "0"), "update.invalid_manifest"},
      {"pid above 32 bits", with("--wait-pid", "4294967296"), "update.invalid_manifest"},
      {"build 0", with("--build", "0"), "update.invalid_manifest"},
      {"build with a sign", with("--build", "-7"), "update.invalid_manifest"},
      {"relaunch yes", with("--relaunch", "yes"), "update.invalid_manifest"},
      {"an extra flag is refused before anything runs", extra, "update.invalid_manifest"},
  };
  // The rows share one work folder, so its log adds up over all of them. That separates the first
  // row, which logs its start and failure, from the platform rows that return the same code
  // without logging.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(s.run(row.args), row.expected);
  }
  // Only the run that got past its flags logged.
  EXPECT_EQ(log_messages(root / "work"), (std::vector<std::string>{"start build=7 relaunch=false",
                                                                   "failed: update.unsupported_platform"}));
}

TEST(CommandLine, PlanFromFlags) {
  Support s;
  Args args = apply_args(s.tmp.path());
  *(std::find(args.begin(), args.end(), "--platform") + 1) = "linux";
  *(std::find(args.begin(), args.end(), "--build") + 1) = "+42";
  *(std::find(args.begin(), args.end(), "--relaunch") + 1) = "true";
  // Skips the subcommand, since the parser expects names and values in turn from its first
  // element.
  auto flags = FlagMap::parse(std::span<const std::string>(args).subspan(1));
  ASSERT_TRUE(flags);
  auto plan = install::Plan::from_flags([&](std::string_view name) { return flags->lookup(name); });
  ASSERT_TRUE(plan);
  // An empty map proves that building the plan fetched all eight flags. One it did not ask for
  // would still be here and would count as an extra flag.
  EXPECT_TRUE(flags->empty());
  EXPECT_EQ(plan->build, 42u);
  EXPECT_EQ(plan->wait_pid, 4294967295u);
  EXPECT_TRUE(plan->relaunch);
  EXPECT_EQ(plan->platform, install::TargetPlatform::Linux);
  EXPECT_EQ(plan->health, s.tmp / "health");
}

// The 17 lines the application writes, with its line ends.
std::string handoff_text(const fs::path& root, std::string_view end = "\n") {
  std::string out;
  // The line end follows each argument, the last one included, so the text ends with a line end
  // and not with an empty 18th line.
  for (const auto& line : apply_args(root)) out.append(line).append(end);
  return out;
}

TEST(CommandLine, Handoff) {
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
    bool deleted;
  };
  // Outlives the loop, because the rows are built before any Support exists and need absolute
  // paths that hold for all of them.
  TempDir paths;
  const std::string lines = handoff_text(paths.path());
  // The first 65,537 bytes end inside a character.
  const std::string cut_character = "apply\n" + std::string(65536 - 6, 'a') + "\xc3\xa9";
  // The limit is 65,536 bytes, and "apply" with its LF takes 6 of them. In the cut_character row
  // the two-byte character starts at byte 65,537, so a reader that checked the encoding first
  // would report update.invalid_manifest and leave the file; the size has to be judged first.
  const std::vector<Case> cases = {
      {"the application's 17 lines", lines, "update.unsupported_platform", true},
      {"CR LF line ends", handoff_text(paths.path(), "\r\n"), "update.unsupported_platform", true},
      {"last line without LF", lines.substr(0, lines.size() - 1), "update.unsupported_platform", true},
      {"an extra empty line is an argument", lines + "\n", "update.invalid_manifest", true},
      {"first line digest", "digest\n--package\n/etc/hostname\n", "update.invalid_manifest", true},
      {"first line sign", "sign\n", "update.invalid_manifest", true},
      {"empty file", "", "update.invalid_manifest", true},
      {"not UTF-8 stays", "apply\n\xff\n", "update.invalid_manifest", false},
      {"65,536 bytes are read", "apply\n" + std::string(65536 - 6, 'x'), "update.invalid_manifest", true},
      {"65,537 bytes", "apply\n" + std::string(65537 - 6, 'x'), "update.limit", true},
      {"cut inside a character", cut_character, "update.limit", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // A new support folder for each row, so that a hand-off left by one row cannot be picked up by
    // the next.
    Support s;
    write_file(s.handoff, row.content);
    EXPECT_EQ(s.run({}), row.expected);
    // Most refusals still use up the hand-off, so a bad one is not tried again on the next start.
    // The file that is not UTF-8 is the exception and stays.
    EXPECT_EQ(fs::exists(s.handoff), !row.deleted);
  }
}

TEST(CommandLine, HandoffMissingOrTaken) {
  Support s;
  EXPECT_EQ(s.run({}), "update.io");

  // Another installer holds the hand-off: this one acts on nothing.
  write_file(s.handoff, handoff_text(s.tmp.path()));
  {
    // A flock lock belongs to the open file, not to the process, so this descriptor conflicts with
    // the one the updater opens even though both are in the same process.
    Fd held(::open(s.handoff.c_str(), O_RDONLY));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // The lock is released only after this call, so the updater must give up at once when the file
    // is taken; waiting for the lock would hang the test.
    EXPECT_EQ(s.run({}), "update.io");
    EXPECT_TRUE(fs::exists(s.handoff));
  }
}

TEST(CommandLine, HandoffPath) {
  using install::Environment;
  // Environment lists the support folder, the XDG data home and the home folder, in order of
  // preference. The last two get a Pelvane folder added, the support folder does not.
  struct Case {
    const char* name;
    Environment environment;
    std::optional<fs::path> path;
  };
  const std::vector<Case> cases = {
      {"support folder", {"/s", "/x", "/h"}, fs::path("/s/updates/apply/handoff")},
      {"XDG data home", {std::nullopt, "/x", "/h"}, fs::path("/x/Pelvane/updates/apply/handoff")},
      {"relative XDG data home is ignored",
       {std::nullopt, "x", "/h"},
       fs::path("/h/.local/share/Pelvane/updates/apply/handoff")},
      {"home", {std::nullopt, std::nullopt, "/h"}, fs::path("/h/.local/share/Pelvane/updates/apply/handoff")},
      {"nothing", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(install::linux_handoff_path(row.environment), row.path);
  }
  FakeClock clock;
  // With no folder to derive a path from, the run fails as update.invalid_manifest, unlike a known
  // path with no file, which is update.io.
  EXPECT_EQ(outcome(run({}, Environment{}, clock)), "update.invalid_manifest");
}

}  // namespace
}  // namespace pelvane::updater
