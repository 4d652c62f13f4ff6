// The session layer reports to the events its engine was built with: an engine with a recorder
// of its own shows every report there, and the program's dashboard sees none of them.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/identity/tls.hpp"
#include "pelvane/session/paired_devices.hpp"
#include "pelvane/session/send_task.hpp"
#include "pelvane/testing/temp_dir.hpp"
#include "pelvane/engine_testing/engine_support.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

using test_support::TempDir;

// Turns each report into one line of text, so a test can look for a whole report by exact match.
// The report methods build their line first and take the lock only in add(), so reports and
// readers may be on different threads.
class Recorder final : public NullEvents {
 public:
  void log_line(std::string_view text) override { add("log " + std::string(text)); }
  void transfer_failed(std::string_view transfer_id, const TransferFailureReport& failure) override {
    add("failed " + std::string(transfer_id) + " " + failure.stage + " " + failure.code);
  }
  void paired_device_saved(Engine&, const PairedListing& listing) override {
    std::string addresses;
    // Each address brings its own leading space, so a listing without candidates ends right after
    // the display name.
    for (const auto& address : listing.route.candidates) addresses += " " + address.to_string();
    add("saved " + listing.route_key + " " + listing.qr_id + " " + listing.row.display_name + addresses);
  }
  void paired_device_unlisted(std::string_view listed_id) override { add("unlisted " + std::string(listed_id)); }

  std::vector<std::string> seen() {
    // The return value is a copy made under the lock, so the caller can walk it while later
    // reports still append.
    std::lock_guard guard(m_lock);
    return m_seen;
  }

 private:
  void add(std::string line) {
    std::lock_guard guard(m_lock);
    m_seen.push_back(std::move(line));
  }
  std::mutex m_lock;
  std::vector<std::string> m_seen;
};

// An engine without runtime or database, with the parts of the layers above, reporting to
// `events` instead of the dashboard.
std::shared_ptr<Engine> recorded_engine(const TempDir& dir, std::shared_ptr<EngineEvents> events) {
  auto device = identity::load_or_create_identity(dir.path() / identity::kIdentityFileName);
  auto tls = identity::create_tls_identity();
  // Both results are checked before either value is moved out. A null engine is what the test's
  // ASSERT_TRUE turns into a stop.
  if (!device || !tls) return nullptr;
  EngineIdentity identity{std::move(device).value(), std::move(tls).value(), dir.path()};
  auto engine = std::make_shared<Engine>(std::move(identity), EngineSetup{std::move(events), nullptr});
  add_engine_parts(*engine, engine_test::shared_dashboard());
  return engine;
}

// Compares whole lines: a report with one extra word or address does not count as the wanted one.
bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

TEST(SessionEvents, ReportsGoToTheEnginesOwnEvents) {
  TempDir dir;
  auto recorder = std::make_shared<Recorder>();
  auto engine = recorded_engine(dir, recorder);
  ASSERT_TRUE(engine);
  // Taken before the first report, since the closing comparison can only notice dashboard changes
  // made after this point.
  const auto revision = dashboard_snapshot(dashboard).revision;

  SendRequest request{"fallback-0123456789abcdef0123456789abcdef", {{"/nowhere/a.txt", "a.txt", 3}},
                      SendContentType::files};
  // With no runtime to run on, the send ends as a failure with stage "runtime". The lines are read
  // below without any waiting, so this report has to arrive before the call returns.
  spawn_send_task(engine, "outgoing-events-1", request);

  DeviceIdBytes device_id{};
  device_id.fill(7);
  const auto address = transport::SocketAddress::v4({192, 0, 2, 10}, 4100);
  // One call, two expected reports: the device is announced as saved, and the missing database
  // adds a log line with storage.open_failed. The listing therefore does not depend on the row
  // being stored.
  save_paired_device(*engine, "fallback-route", device_id, "Tablet", "linux", address, SaveOrigin::added);
  forget_paired_address(*engine, "fallback-unknown", address);

  const auto seen = recorder->seen();
  const std::string qr_id = qr_fallback_id(device_id);
  // Only presence is checked; the order of the reports and further lines do not matter.
  for (const auto& wanted : {std::string("failed outgoing-events-1 runtime session.not_running"),
                             "saved fallback-route " + qr_id + " Tablet " + address.to_string(),
                             "log PAIR save_failed peer_id=" + peer_id_text(device_id) + " code=storage.open_failed",
                             std::string("unlisted fallback-unknown")}) {
    SCOPED_TRACE(wanted);
    EXPECT_TRUE(contains(seen, wanted));
  }
  EXPECT_EQ(dashboard_snapshot(dashboard).revision, revision);
}

}  // namespace
}  // namespace pelvane::ffi
