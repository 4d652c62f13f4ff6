// Two engines in one process, each with a dashboard of its own: a send from one to the other
// shows up once on each side, and each log holds only its own engine's lines.

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "pelvane/context/engine.hpp"
#include "pelvane/context/routes.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/send_commands.hpp"
#include "pelvane/dashboard/transfer_commands.hpp"
#include "pelvane/engine_testing/engine_support.hpp"

namespace pelvane::ffi {
namespace {

using namespace std::chrono_literals;
using bridge::TransferDirection;
using bridge::TransferTaskStatus;

// Counts the log lines that contain the text anywhere, so a zero means that no line of that
// dashboard mentions it.
std::size_t lines_with(Dashboard& dashboard, std::string_view text) {
  const auto lines = dashboard_log_lines(dashboard);
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// Gives null for an empty list as well as for more than one task, which is how a duplicate shows
// up. The pointer leads into the snapshot, so the caller has to keep that snapshot alive while
// using it.
const bridge::TransferTask* only_task(const bridge::DashboardSnapshot& snapshot) {
  return snapshot.transfers.size() == 1 ? &snapshot.transfers.front() : nullptr;
}

TEST(TwoDashboards, ASendShowsOnceOnEachSideAndEachLogKeepsItsOwnLines) {
  auto sender_dashboard = std::make_shared<Dashboard>();
  auto receiver_dashboard = std::make_shared<Dashboard>();
  // Each engine is handed its dashboard at the start, and the test keeps its own reference so that
  // it can read both sides directly.
  auto sender = engine_test::start_test_engine(true, sender_dashboard);
  auto receiver = engine_test::start_test_engine(true, receiver_dashboard);
  ASSERT_TRUE(sender->engine && receiver->engine);
  // Addresses are compared, not contents: the engine must work on the very dashboard it was given
  // and take its clock from there, not from a process-wide one.
  EXPECT_EQ(&dashboard_of(*sender->engine), sender_dashboard.get());
  EXPECT_EQ(&sender->engine->clock(), sender_dashboard->clock().get());
  EXPECT_NE(sender_dashboard->clock(), receiver_dashboard->clock());

  const auto file = sender->dir.path() / "note.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // send reads it. It is 21 bytes long, the size declared in the command below.
  std::ofstream(file) << "hello from the sender";
  const std::string device = "fallback-00000000000000000000000000000042";
  // The port is read from the running listener, so the receiver has to be started first. The
  // device id is chosen by the test and not taken from the receiver's identity, hence the route
  // accepts any peer.
  sender->engine->routes.set(
      device, PeerRoute{{transport::SocketAddress::v4({127, 0, 0, 1}, receiver->engine->listener.port.load())},
                        {},
                        ExpectedPeer::any()});
  // Listed as the UI would show a device reached by a connect link.
  update_dashboard(*sender_dashboard, [&](DashboardState& state) {
    // The listing, the route and the command must carry the same device id for the send to find
    // its target.
    bridge::DashboardDevice listed;
    listed.device_id = device;
    listed.display_name = "Receiver";
    listed.reachable = true;
    state.devices.push_back(listed);
    return true;
  });
  bridge::StartSendCommand command;
  command.device_id = device;
  command.files.push_back({file.string(), "note.txt", 21, false, false, false});
  command.content_kind = 1;
  const auto started = bridge::start_send(*sender_dashboard, sender->engine, command);
  // No error here means just that the send was started. The rest happens in the background, which
  // is why the test polls from here on.
  ASSERT_FALSE(started.error_code.has_value());

  // The offer waits on the receiving side until it is decided, so this is the point where the test
  // has to step in. Its transfer id is what the decision refers to.
  ASSERT_TRUE(
      engine_test::eventually([&] { return !dashboard_snapshot(*receiver_dashboard).pending_offers.empty(); }, 10s));
  const std::string transfer_id = dashboard_snapshot(*receiver_dashboard).pending_offers.front().transfer_id;
  const auto accepted =
      decide_incoming(*receiver_dashboard, receiver->engine,
                      {transfer_id, bridge::DashboardIncomingAction::accept, bridge::DashboardConflictPolicy::rename});
  ASSERT_FALSE(accepted.error_code.has_value());

  // Takes one snapshot and keeps it in a local while the task pointer is in use. A second task on
  // either side makes this false, so a duplicate would end in a timeout.
  const auto completed = [](Dashboard& dashboard) {
    const auto snapshot = dashboard_snapshot(dashboard);
    const auto* task = only_task(snapshot);
    return task != nullptr && task->status == TransferTaskStatus::completed;
  };
  // Both sides are awaited because one may reach its completed state before the other.
  ASSERT_TRUE(
      engine_test::eventually([&] { return completed(*sender_dashboard) && completed(*receiver_dashboard); }, 10s));

  // Fresh snapshots are taken after the wait. It has already shown exactly one task on each side,
  // so front() is valid below.
  const auto sent = dashboard_snapshot(*sender_dashboard);
  const auto received = dashboard_snapshot(*receiver_dashboard);
  EXPECT_EQ(sent.transfers.front().direction, TransferDirection::send);
  EXPECT_EQ(received.transfers.front().direction, TransferDirection::receive);
  EXPECT_EQ(received.transfers.front().transfer_id, transfer_id);
  EXPECT_TRUE(sent.pending_offers.empty());
  EXPECT_TRUE(received.pending_offers.empty());

  // Each side's own lines, and none of the other's.
  EXPECT_GT(lines_with(*sender_dashboard, "SEND "), 0u);
  EXPECT_EQ(lines_with(*sender_dashboard, "RECV "), 0u);
  EXPECT_GT(lines_with(*receiver_dashboard, "RECV "), 0u);
  EXPECT_EQ(lines_with(*receiver_dashboard, "SEND "), 0u);
  // The ready line includes the engine's own peer id. Both engines log the same prefix, so the id
  // is what lets the counts of 1 and 0 below tell whose line ended up in which log.
  const auto ready = [](Engine& engine) {
    return "ENGINE ready local_id=" + peer_id_text(engine.identity().device.device_id());
  };
  EXPECT_EQ(lines_with(*sender_dashboard, ready(*sender->engine)), 1u);
  EXPECT_EQ(lines_with(*sender_dashboard, ready(*receiver->engine)), 0u);
  EXPECT_EQ(lines_with(*receiver_dashboard, ready(*receiver->engine)), 1u);
  EXPECT_EQ(lines_with(*receiver_dashboard, ready(*sender->engine)), 0u);
}

}  // namespace
}  // namespace pelvane::ffi
