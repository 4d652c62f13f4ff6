// The install sequence in process, under a virtual clock: the 60 s and 120 s limits, relaunch
// and health, rollback, the states on disk, the log, and refusals that leave the installed
// bundle byte for byte as it was.

#include "install/apply.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <pelvane/platform/bundle_info.hpp>

#include "lib/files.hpp"
#include "platform/seal.hpp"
#include "test_support.hpp"

namespace pelvane::updater::install {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Messages = std::vector<std::string>;

// An installed bundle (build 41) at root/opt/pelvane, the support folder with its health file
// and work folder, and a package for a new build.
struct Installation {
  // Declared first because the paths below are built from it in declaration order. It is also
  // destroyed last, so the folder still exists while the destructor's body reads new.pid.
  TempDir tmp;
  SigningKey key = new_key();
  fs::path app = tmp / "opt/pelvane";
  fs::path support = tmp / "support";
  fs::path health = support / "updates/health";
  fs::path work = support / "updates/apply";
  fs::path package = work / "update.zip";
  FakeClock clock;

  // The old build, when started again, leaves a mark.
  std::string old_script() const { return "printf started > '" + (support / "old-started").string() + "'"; }
  // A new build that records its pid (and its health when `reports`), then hangs or exits at once.
  std::string new_script(bool hanging, bool reports = false) const {
    // The pid goes to a temporary name and is then moved into place, so new_build_pid, which waits
    // for the file to exist, cannot read it half written. $$ is the shell's own pid, and exec lets
    // sleep take over that same process, so the recorded pid is the one that hangs.
    return "echo $$ > '" + (support / "new.pid.tmp").string() + "'\nmv '" +
           (support / "new.pid.tmp").string() + "' '" + (support / "new.pid").string() + "'\n" +
           (reports ? "printf 42 > '" + health.string() + "'\n" : std::string()) +
           (hanging ? "exec sleep 600" : "exit 3");
  }
  // The new build's pid, once it has recorded it.
  pid_t new_build_pid() const {
    // Polls in real time, not on the fake clock, because the script is a real process: 3000 tries
    // of 10 ms allow about 30 s.
    for (int i = 0; i < 3000 && !fs::exists(support / "new.pid"); ++i) std::this_thread::sleep_for(10ms);
    return std::stoi(read_file(support / "new.pid"));
  }

  explicit Installation(const fs::path& app_path = {}) {
    // Must come before the bundle is made, since app decides where it goes. TranslocatedPath uses
    // this to place the bundle under another folder.
    if (!app_path.empty()) app = tmp.path() / app_path;
    make_sealed_bundle(app, 41, key, old_script());
    // The health file starts at the old build's number, so a run that waits for build 42 does not
    // find its condition already met.
    write_file(health, "41");
  }
  ~Installation() {
    // A new build still running as our child is ended; nothing else is signalled.
    if (fs::exists(support / "new.pid")) {
      const pid_t pid = std::stoi(read_file(support / "new.pid"));
      // With WNOHANG, 0 means a child of ours that is still running. One that has just exited
      // gives its pid, and one already reaped or not ours gives -1; in both cases no signal is
      // sent, so a reused pid cannot be hit.
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    // Reaps the other children that have already ended, without waiting for running ones, so they
    // do not stay as zombies while the next row runs in this same process.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // A sealed bundle for build, zipped as the package.
  fs::path stage(std::uint64_t build, const std::string& script, const SigningKey* signer = nullptr) {
    // The build number keeps the sources apart when one test stages twice. The folder inside is
    // "Pelvane" while the installed one is "pelvane", so the tests also show that the installed
    // name comes from the plan and not from the package.
    const fs::path source = tmp / ("source-" + std::to_string(build)) / "Pelvane";
    make_bundle(source, build, script);
    // Sealing follows the last change to the folder, since the manifest records its contents. This
    // is EXPECT and not ASSERT because ASSERT cannot be used in a function that returns a value.
    // Without a signer the installed bundle's key is used, which the installer demands.
    EXPECT_TRUE(platform::sign_bundle(source, signer ? *signer : key));
    zip_folder(package, source);
    return source;
  }

  Plan plan(std::uint64_t build, bool relaunch) const {
    Plan p;
    p.package = package;
    p.app = app;
    p.health = health;
    p.work = work;
    p.build = build;
    p.wait_pid = 4194304 + 1;  // above the kernel's largest pid: ended
    p.relaunch = relaunch;
    p.platform = TargetPlatform::Linux;
    return p;
  }

  // Folds the result into one string, "ok" or the error code such as "update.version", so a table
  // row can state its outcome as plain text.
  std::string apply(const Plan& p) {
    auto result = install::apply(p, clock);
    return result ? std::string("ok") : std::string(result.error().code());
  }
  // Lists the parent folder, so comparing two listings catches a change inside the installed
  // bundle as well as a file left next to it.
  std::string beside_app() const { return tree_listing(app.parent_path()); }
};

TEST(Apply, InstallsWithoutRelaunch) {
  Installation in;
  const fs::path source = in.stage(42, "exit 0");
  EXPECT_EQ(in.apply(in.plan(42, false)), "ok");
  EXPECT_EQ(tree_listing(in.app), tree_listing(source));
  EXPECT_EQ(fs::path(*fs::directory_iterator(in.app.parent_path())).filename(),
            "pelvane");  // nothing beside it
  EXPECT_EQ(log_messages(in.work), (Messages{"start build=42 relaunch=false", "extracting",
                                             "verifying signature", "swapping bundles", "done"}));
  // Reads the raw first line, because log_messages returns the text without the number that
  // precedes it in the file.
  EXPECT_TRUE(std::regex_match(
      read_file(in.work / "apply.log").substr(0, read_file(in.work / "apply.log").find('\n')),
      std::regex("[0-9]+ start build=42 relaunch=false")));

  // A second run appends to the same log.
  in.stage(43, "exit 0");
  EXPECT_EQ(in.apply(in.plan(43, false)), "ok");
  // A run without relaunch logs five messages, so two runs give 10; a log truncated at the start
  // of the second run would hold 5.
  EXPECT_EQ(log_messages(in.work).size(), 10u);
}

// Each row is a whole install with a real process as the new build, while the limits run on the
// virtual clock. Health arrives either from a clock callback at a set time or from the script
// itself, and the result decides which bundle must be in place at the end.
TEST(Apply, RelaunchHealthAndRollback) {
  struct Case {
    const char* name;
    bool hanging;                                        // else the new build exits at once
    bool reports;                                        // the new build writes its health itself
    std::optional<std::chrono::milliseconds> health_at;  // when the health file reports build 42
    std::string expected;
    // The 250 ms between the two leave room for noticing an event a little late: health written at
    // 100 s must be accepted by 100.25 s.
    std::chrono::milliseconds earliest, latest;  // virtual time of the outcome
  };
  // The row with health at 121 s lies one second past the limit. The run must have ended by 120.25
  // s, so its result equals that of the row without any health.
  const std::vector<Case> cases = {
      {"healthy within the limit", true, false, 100s, "ok", 100s, 100250ms},
      {"no health within 120 s", true, false, std::nullopt, "update.version", 120s, 120250ms},
      {"health too late", true, false, 121s, "update.version", 120s, 120250ms},
      {"exits before reporting health", false, false, std::nullopt, "update.version", 0ms, 250ms},
      // The installer may first see it exited: what it reported still counts.
      {"reports its health and exits at once", false, true, std::nullopt, "ok", 0ms, 250ms},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Installation in;
    // Taken before the run, to compare with the backup while the new build is on trial and with
    // the installed bundle after a rollback.
    const std::string old_tree = tree_listing(in.app);
    const fs::path source = in.stage(42, in.new_script(row.hanging, row.reports));
    std::string swapped_state;
    // At 50 s a hanging build is installed but its outcome is not due before 100 s, so both
    // bundles must be on disk: the new one at app and the old one complete in .pelvane-backup.
    // Rows whose build exits at once are over by 250 ms and do not reach this callback, which is
    // why swapped_state is checked for hanging rows alone.
    in.clock.at(50s, [&] {
      swapped_state = tree_listing(in.app) == tree_listing(source) &&
                              tree_listing(in.app.parent_path() / ".pelvane-backup") == old_tree
                          ? "swapped"
                          : "other";
    });
    if (row.health_at) in.clock.at(*row.health_at, [&] { write_file(in.health, "42"); });
    if (!row.hanging) {
      // Wait, without reaping, until the new build has really exited.
      in.clock.at(0ms, [&] {
        // WNOWAIT leaves the exit status uncollected, so the installer can still reap the child
        // and see for itself that it ended.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(in.new_build_pid()), &info, WEXITED | WNOWAIT);
      });
    }

    EXPECT_EQ(in.apply(in.plan(42, true)), row.expected);
    EXPECT_GE(in.clock.elapsed(), row.earliest);
    EXPECT_LE(in.clock.elapsed(), row.latest);
    if (row.hanging) {
      EXPECT_EQ(swapped_state, "swapped");
    }
    if (row.expected == "ok") {
      EXPECT_EQ(tree_listing(in.app), tree_listing(source));
      EXPECT_EQ(log_messages(in.work).back(), "done");
      EXPECT_EQ(in.beside_app(), tree_listing(in.app.parent_path()));
      // The backup has to outlive the swap but not the confirmation; one left here would be taken
      // for an unfinished update by the next run.
      EXPECT_FALSE(fs::exists(in.app.parent_path() / ".pelvane-backup"));
      continue;
    }
    // Rolled back: the old bundle in place, nothing else beside it, the old build started.
    EXPECT_EQ(tree_listing(in.app), old_tree);
    // Counts direct entries of the parent folder: 1 means that the backup, the staging folder and
    // the failed bundle are all gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(in.app.parent_path()), fs::directory_iterator()), 1);
    // The failing rows share this log, whether the build hung, reported too late or exited at
    // once.
    EXPECT_EQ(
        log_messages(in.work),
        (Messages{"start build=42 relaunch=true", "extracting", "verifying signature", "swapping bundles",
                  "relaunching", "new build did not start; rolling back", "failed: update.version"}));
    // The old build's shell creates the file before it writes to it.
    for (int i = 0; i < 1000 && read_file(in.support / "old-started") != "started"; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(read_file(in.support / "old-started"), "started");
  }
}

// The application is a real process, but the wait for it runs on the virtual clock. Stopped at 30
// s, it lets the install go on; left running, it makes the run give up at 60 s with the bundle
// untouched.
TEST(Apply, WaitsSixtySecondsForTheApplication) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> exits_at;
    std::string expected;
    std::chrono::milliseconds earliest, latest;
  };
  for (const auto& row : {Case{"exits after 30 s", 30s, "ok", 30s, 30200ms},
                          Case{"never exits", std::nullopt, "update.busy", 60s, 60200ms}}) {
    SCOPED_TRACE(row.name);
    Installation in;
    const std::string before = in.beside_app();
    in.stage(42, "exit 0");
    RunningProcess application;
    if (row.exits_at) in.clock.at(*row.exits_at, [&] { application.stop(); });
    Plan plan = in.plan(42, false);
    // Replaces the impossible pid that plan() sets, which counts as already ended and would leave
    // nothing to wait for.
    plan.wait_pid = static_cast<std::uint32_t>(application.pid());

    EXPECT_EQ(in.apply(plan), row.expected);
    EXPECT_GE(in.clock.elapsed(), row.earliest);
    EXPECT_LE(in.clock.elapsed(), row.latest);
    if (row.expected == "update.busy") {
      EXPECT_EQ(in.beside_app(), before);
      // The run stops before "extracting", and its log closes without the "failed:" line that the
      // refusals in the next test end with.
      EXPECT_EQ(log_messages(in.work),
                (Messages{"start build=42 relaunch=false", "application did not exit; nothing changed"}));
    }
  }
}

// Every row makes one thing wrong and expects a particular error code, an unchanged folder around
// the bundle and a log that ends with that code.
TEST(Apply, RefusalsLeaveTheInstalledBundleAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Installation&, Plan&)> setup;
    std::string expected;
    // True where the log must also tell the user to install by hand; the line is then expected
    // exactly once, and otherwise not at all.
    bool manual_install_line = false;
  };
  const SigningKey other_key = new_key();
  // The same-build and older-build rows change package and plan together, so the refusal comes
  // from the comparison with the installed 41, while "bundle of another version" puts 43 under a
  // plan for 42. A well-formed ZIP with the wrong top level gives update.invalid_manifest; a path
  // that climbs out with "..", a file that is no ZIP and a missing package give update.digest.
  const std::vector<Case> cases = {
      {"another platform",
       [](auto& in, auto& p) { in.stage(42, "exit 0"), p.platform = TargetPlatform::Windows; },
       "update.unsupported_platform"},
      {"macos", [](auto& in, auto& p) { in.stage(42, "exit 0"), p.platform = TargetPlatform::Macos; },
       "update.unsupported_platform"},
      {"app is not a bundle", [](auto& in, auto& p) { in.stage(42, "exit 0"), p.app = in.app.parent_path(); },
       "update.platform_signature", true},
      {"app is a link",
       [](auto& in, auto& p) {
         // The link leads to the valid installed bundle, so it is the link itself that is refused
         // and not what it points to.
         in.stage(42, "exit 0"), fs::create_symlink(in.app, in.tmp / "link"), p.app = in.tmp / "link";
       },
       "update.platform_signature", true},
      {"same build", [](auto& in, auto& p) { in.stage(41, "exit 0"), p.build = 41; }, "update.version"},
      {"older build", [](auto& in, auto& p) { in.stage(40, "exit 0"), p.build = 40; }, "update.version"},
      {"bundle of another version", [](auto& in, auto& p) { in.stage(43, "exit 0"), p.build = 42; },
       "update.version"},
      {"version with a leading zero",
       [](auto& in, auto&) {
         // bundle-info is rewritten before sealing, so the seal is valid and the text "042" is the
         // one thing wrong. Read as a number it would equal the planned 42, so this row requires
         // the stricter reading.
         const fs::path source = in.tmp / "zero/Pelvane";
         make_bundle(source, 42, "exit 0");
         write_file(source / "bundle-info",
                    "identifier=com.example.pelvane\nversion=042\nexecutable=pelvane\n");
         ASSERT_TRUE(platform::sign_bundle(source, in.key));
         zip_folder(in.package, source);
       },
       "update.version"},
      {"another key", [&](auto& in, auto&) { in.stage(42, "exit 0", &other_key); },
       "update.platform_signature"},
      {"installed bundle without a seal",
       [](auto& in, auto&) { in.stage(42, "exit 0"), fs::remove_all(in.app / "seal"); },
       "update.platform_signature"},
      {"two bundles in the package",
       [](auto& in, auto&) {
         // Stub contents are enough: two folders at the top must be refused for the layout, before
         // either is examined as a bundle.
         write_zip(in.package, {{ZipEntry::File, "Pelvane/bundle-info", "x"},
                                {ZipEntry::File, "Second/bundle-info", "x"}});
       },
       "update.invalid_manifest"},
      {"a file at the top",
       [](auto& in, auto&) {
         // Here "Pelvane" is a regular file, where the package should hold the bundle's folder.
         write_zip(in.package, {{ZipEntry::File, "Pelvane", "x"}});
       },
       "update.invalid_manifest"},
      {"empty package", [](auto& in, auto&) { write_zip(in.package, {}); }, "update.invalid_manifest"},
      {"hostile package",
       [](auto& in, auto&) {
         write_zip(in.package, {{ZipEntry::File, "Pelvane/../../../opt/pelvane/bin/pelvane", "x"}});
       },
       "update.digest"},
      {"not a ZIP", [](auto& in, auto&) { write_file(in.package, "not a zip"); }, "update.digest"},
      {"missing package", [](auto&, auto&) {}, "update.digest"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Installation in;
    Plan plan = in.plan(42, true);
    row.setup(in, plan);
    // Taken after setup, because some rows alter the installed bundle themselves, such as the one
    // that removes its seal; those edits must not count as the installer's.
    const std::string before = in.beside_app();
    EXPECT_EQ(in.apply(plan), row.expected);
    EXPECT_EQ(in.beside_app(), before);
    const Messages log = log_messages(in.work);
    EXPECT_EQ(log.back(), "failed: " + row.expected);
    EXPECT_EQ(
        std::count(log.begin(), log.end(), "app is translocated or not installed; manual install required"),
        row.manual_install_line ? 1 : 0);
  }
}

// The bundle and package are valid, and the same plan succeeds at the usual place, so the refusal
// rests on the path alone. The log has no "extracting" line: the path is judged before the package
// is unpacked.
TEST(Apply, TranslocatedPath) {
  Installation in(fs::path("AppTranslocation/pelvane"));
  in.stage(42, "exit 0");
  const std::string before = in.beside_app();
  EXPECT_EQ(in.apply(in.plan(42, false)), "update.platform_signature");
  EXPECT_EQ(in.beside_app(), before);
  EXPECT_EQ(log_messages(in.work), (Messages{"start build=42 relaunch=false",
                                             "app is translocated or not installed; manual install required",
                                             "failed: update.platform_signature"}));
}

// The test plays the other run by holding the lock itself. flock locks belong to the open file
// description, so the installer's separate open of the folder conflicts even within one process.
TEST(Apply, OneRunPerWorkFolder) {
  Installation in;
  in.stage(42, "exit 0");
  fs::create_directories(in.work);
  Fd held(::open(in.work.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  EXPECT_EQ(in.apply(in.plan(42, false)), "update.busy");
  // The lock is taken before the log is opened, so a refused run writes nothing into the log of
  // the run that holds the folder.
  EXPECT_FALSE(fs::exists(in.work / "apply.log"));
  // Assigning an empty Fd closes the descriptor, which releases the lock, and the same plan then
  // goes through.
  held = Fd();
  EXPECT_EQ(in.apply(in.plan(42, false)), "ok");
}

// Two runs with different work folders do not meet at the work folder's lock, so a second lock
// beside the bundle has to keep them apart.
TEST(Apply, OneRunPerInstalledBundle) {
  Installation in;
  in.stage(42, "exit 0");
  const fs::path lock_path = in.app.parent_path() / ".pelvane-update.lock";
  Fd held(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  // Taken after the lock file is created, so that file appears in both listings.
  const std::string before = in.beside_app();
  Plan other = in.plan(42, false);
  // A work folder of its own gets this run past the first lock; the package is still read from the
  // usual place.
  other.work = in.tmp / "other-work";
  EXPECT_EQ(in.apply(other), "update.busy");
  EXPECT_EQ(in.beside_app(), before);
  // Unlike a clash over the work folder, this refusal is logged, because the run owns its work
  // folder and log.
  EXPECT_EQ(log_messages(other.work), (Messages{"start build=42 relaunch=false", "failed: update.busy"}));
  held = Fd();
  EXPECT_EQ(in.apply(in.plan(42, false)), "ok");
  // The successful run also clears away the lock file, although the test created it.
  EXPECT_FALSE(fs::exists(lock_path));
}

// Each row builds a state that an earlier run could have left and then asks for build 42. An
// intact, unconfirmed build 41 in the backup is put back first, and 42 is then installed over it.
// With a confirmed or emptied backup the installed 42 stays, so asking for 42 again is refused as
// the same build. A backup that holds 42 beside an installed 41 calls for no rollback.
TEST(Apply, StartOfRunRecovery) {
  const std::string rollback_line = "new build of an earlier run never confirmed its health; rolling back";
  struct Case {
    const char* name;
    std::function<void(Installation&, const fs::path& backup)> setup;
    std::string expected;
    bool rolled_back;
    std::vector<std::string> beside = {"pelvane"};
  };
  // Build 42 installed and build 41 beside it, as a swap leaves them.
  const auto swapped = [](Installation& in, const fs::path& backup) {
    // The rename has to come first: it frees the app path for the new bundle and keeps the old one
    // whole.
    fs::rename(in.app, backup);
    make_sealed_bundle(in.app, 42, in.key);
  };
  const std::vector<Case> cases = {
      {"new build that never confirmed its health",
       [&](auto& in, auto& backup) { swapped(in, backup), in.stage(42, "exit 0"); }, "ok", true},
      {"confirmed, the backup's removal cut short",
       [&](auto& in, auto& backup) {
         // The mark is present and lib is gone, as when removal stops halfway. Restoring this
         // backup would install a damaged bundle, so the mark has to outweigh the folder's
         // existence.
         swapped(in, backup), write_file(backup / ".pelvane-confirmed", ""), fs::remove_all(backup / "lib");
         in.stage(42, "exit 0");
       },
       "update.version", false},
      {"confirmed, the backup emptied",
       [&](auto& in, auto& backup) {
         // The mark itself is gone here too, since an almost finished removal leaves an empty
         // folder. With nothing in it to restore, it must not cause a rollback.
         swapped(in, backup), fs::remove_all(backup), fs::create_directory(backup), in.stage(42, "exit 0");
       },
       "update.version", false},
      {"new build that never got in",
       [](auto& in, auto& backup) { make_sealed_bundle(backup, 42, in.key), in.stage(42, "exit 0"); }, "ok",
       false},
      {"leftovers of other runs",
       [](auto& in, auto&) {
         // The numbered staging folder and .pelvane-failed are to be cleared, but
         // .pelvane-update-notes shares just the prefix and has no number after it, so it must
         // survive.
         const fs::path parent = in.app.parent_path();
         write_file(parent / ".pelvane-update-7/Pelvane/bin/pelvane", "x");
         write_file(parent / ".pelvane-failed/bin/pelvane", "x");
         write_file(parent / ".pelvane-update-notes", "not ours");
         in.stage(42, "exit 0");
       },
       "ok", false, {".pelvane-update-notes", "pelvane"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Installation in;
    const fs::path backup = in.app.parent_path() / ".pelvane-backup";
    row.setup(in, backup);
    EXPECT_EQ(in.apply(in.plan(42, false)), row.expected);
    // Build 42 is in place whatever the result: put there by this run on "ok", or kept from the
    // earlier one on "update.version".
    EXPECT_EQ(pelvane::platform::read_bundle_info(in.app)->version, "42");
    EXPECT_TRUE(platform::verify_platform_signature(in.app, std::nullopt));
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(in.app.parent_path()))
      beside.push_back(entry.path().filename());
    // Directory order is unspecified. Sorted by bytes, "." comes before "p", which is the order
    // row.beside is written in.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, row.beside);
    const Messages log = log_messages(in.work);
    EXPECT_EQ(std::count(log.begin(), log.end(), rollback_line), row.rolled_back ? 1 : 0);
    if (row.rolled_back) {
      // log[0] is the start line, so index 1 means that recovery happens before the new package is
      // extracted.
      EXPECT_EQ(log[1], rollback_line);
    }
  }
}

TEST(Apply, LeftoversOfEarlierRuns) {
  Installation in;
  const fs::path parent = in.app.parent_path();
  const fs::path outside = in.tmp / "outside";
  write_file(outside / "keep", "keep");
  // An earlier run's staging holding a link out, and an old backup.
  fs::create_directories(parent / ".pelvane-update-42");
  // Clearing the old staging must delete the link and not follow it; outside/keep would disappear
  // if the removal went through the link.
  fs::create_directory_symlink(outside, parent / ".pelvane-update-42/link");
  write_file(parent / ".pelvane-backup/old", "old");

  auto staging = prepare_staging(parent, 42);
  ASSERT_TRUE(staging);
  EXPECT_TRUE(fs::is_empty(*staging));
  // Mode 0700 keeps other users out of the bundle while it is being unpacked and checked.
  EXPECT_EQ(fs::status(*staging).permissions(), fs::perms::owner_all);
  EXPECT_EQ(read_file(outside / "keep"), "keep");

  in.stage(42, "exit 0");
  EXPECT_EQ(in.apply(in.plan(42, false)), "ok");
  // The old backup and the staging folder are both gone, leaving the installed bundle as the one
  // entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(parent), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(outside / "keep"), "keep");
}

// Healthy means that the file holds a number no lower than the wanted build, so 43 satisfies 42
// and 41 does not. A little white space and a plus sign are tolerated, but trailing text is not,
// and neither are 5000 spaces before the right number.
TEST(Apply, Health) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool healthy;
  };
  for (const auto& row :
       {Case{"same build", "42", true}, Case{"higher build", " 43\n", true}, Case{"plus sign", "+42", true},
        Case{"lower build", "41", false}, Case{"garbage", "42x", false}, Case{"empty", "", false},
        Case{"missing", std::nullopt, false}, Case{"long padding", std::string(5000, ' ') + "42", false}}) {
    SCOPED_TRACE(row.name);
    const fs::path health = tmp / "health";
    // The rows share one path, so the file of the row before must go; otherwise "missing" would
    // read the content of "empty".
    fs::remove(health);
    if (row.content) write_file(health, *row.content);
    EXPECT_EQ(healthy(health, 42), row.healthy);
  }
}

}  // namespace
}  // namespace pelvane::updater::install
