// The built libpelvane_ffi.so through pelvane-bridge-host, the way the UI calls it: every function
// id answered once in its shape, malformed buffers answered with an internal failure before any
// body runs, streams closed exactly once.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelvane/testing/temp_dir.hpp"

namespace {

// Each test starts the bridge host program through a shell, at least once, and compares its exit
// status and printed lines with texts built here. host() puts a command line together,
// host_command() runs it and hands back a HostRun. The hex helpers write call arguments and
// expected replies in one byte layout, so a change to that layout has to be made in them and in
// the literals of the tables. Since a run is a process of its own, no case sees state left by
// another.
struct HostRun {
  // Stays -1 when the pipe could not be opened or the shell did not exit normally, so it never
  // equals an expected exit code.
  int status = -1;
  std::vector<std::string> lines;
};

HostRun host_command(const std::string& arguments);

// One host run: MODE ID [HEX] [OPTIONS].
HostRun host(const std::string& mode, int id, const std::string& hex_arguments = "", const std::string& options = "") {
  // The host reads its words by position: an empty hex text is left out altogether, so that
  // options follow the id directly, as in "stream 39 --items 1".
  std::string arguments = mode + " " + std::to_string(id);
  if (!hex_arguments.empty()) arguments += " " + hex_arguments;
  if (!options.empty()) arguments += " " + options;
  return host_command(arguments);
}

HostRun host_command(const std::string& arguments) {
  // The shell splits this text at blanks, so arguments must not hold characters that mean
  // something to a shell. Standard error is dropped; the tests look at printed lines and the exit
  // status.
  const std::string command =
      std::string(PELVANE_BRIDGE_HOST) + " " + PELVANE_FFI_LIBRARY + " " + arguments + " 2>/dev/null";
  HostRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::string line;
  std::array<char, 4096> chunk{};
  // fgets returns at most 4095 characters a time, so a long snapshot line arrives in pieces. They
  // are joined in line, and only the newline completes an entry: 5000 characters come as 4095 and
  // then 905 with the newline.
  while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) {
    line += chunk.data();
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      run.lines.push_back(line);
      line.clear();
    }
  }
  // pclose waits for the run to end and returns a wait status, not an exit code; it has to be
  // unpacked before it is compared. After a failed pclose the result is -1 as well.
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Two lower-case digits a byte. The loop variable is unsigned because a negative char would give a
// negative index after the shift: byte 0xc3 gives 12 and 3, so "c3".
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Takes the bytes in memory order, which on a little-endian machine is the order of the literals
// in the tables: 7 becomes "07000000".
std::string u32_hex(std::uint32_t v) { return hex(std::string_view(reinterpret_cast<const char*>(&v), 4)); }
// The length in front counts bytes, not characters: "go" becomes "02000000" and "676f".
std::string text_hex(std::string_view text) { return u32_hex(static_cast<std::uint32_t>(text.size())) + hex(text); }
// The action is a byte value, not a digit character: answer(1, "ab") gives "01", "02000000",
// "6162".
std::string answer(char action, std::string_view text) { return hex(std::string_view(&action, 1)) + text_hex(text); }
// The dashboard before start-up: revision 0, discovery ready, every text and list empty, port 0,
// the relay section off.
std::string empty_snapshot() {
  // Four zero bytes serve both as the count of an empty list and as the length of an empty text.
  const std::string count0 = "00000000";
  // The revision must stay the first sixteen digits (eight bytes), because raised_once() cuts off
  // exactly that many and puts revision 1 in their place.
  std::string out = std::string(16, '0') + "01000000";
  for (int i = 0; i < 5; ++i) out += count0;  // devices, rules, three texts
  out += "0000";                                // listener port
  for (int i = 0; i < 6; ++i) out += count0;  // blocked, pending, refused, conflicts, transfers, log
  // One byte each for the switch and the two absent optional values, then two bytes for the port;
  // an absent value is a lone 00 with nothing behind it.
  out += "000000" "0000";                       // enabled, no fixed port, no conflict, port
  for (int i = 0; i < 4; ++i) out += count0;  // relay lists
  return out;
}

// The snapshot after one change that only raised the revision.
std::string raised_once(const std::string& snapshot) { return "0100000000000000" + snapshot.substr(16); }

// The optional error code of a command result: present, with its position.
std::string refused(std::uint32_t code) { return "01" + u32_hex(code); }

// The details of a transfer nothing is known about: only its id.
std::string empty_details(std::string_view transfer_id) {
  return text_hex(transfer_id) + "0000" + "00000000" + std::string(6 * 16, '0') + "00000000" "00000000";
}

// One row's call. The name goes into the failure trace; the other members become the host's
// command line in the order host() expects.
struct Call {
  const char* name;
  const char* mode;
  int id;
  std::string arguments;  // hex
  std::string options = "";
};

// One event of the engine-command stream for the command "go": sequence and kind as written.
std::string command_event(const std::string& sequence, const std::string& kind) {
  // The two events expected of function 12 differ just in these two parameters, 0 and 0, then 1
  // and 1; the rest is the same in both.
  return sequence + kind + text_hex("go") + text_hex("0.1.0") + "00010000" + "7d000000";
}

// Function 37 is missing from this table because its reply carries a log line; it has its own test
// below.
TEST(BridgeHost, EveryFunctionAnswersOnceInItsShape) {
  struct Case {
    Call call;
    std::vector<std::string> expected;
  };
  const std::string none = "";
  // The leading 01 says that an error code is present. The code is 0x15, so this equals
  // refused(21).
  const std::string relay_unavailable = "01" "15000000";  // the DashboardErrorCode relayUnavailable
  // After "reply", 00 marks success, 01 a failure with a text key and 03 an internal failure. A
  // stream without --items runs until "closed"; with --items 1 the host stops after one item and
  // prints no "closed". Handles are eight little-endian bytes: 0100000000000080 is 2^63 + 1, which
  // the failure text shows as 9223372036854775809.
  const std::vector<Case> cases = {
      {{"1 before start", "call", 1, text_hex("")}, {"reply 00" + empty_snapshot() + refused(7)}},
      {{"2 before start", "call", 2, none}, {"reply " + answer(1, "cache.clear_unavailable")}},
      {{"3 before start", "call", 3, "01000000"}, {"reply 00" + empty_snapshot() + refused(5)}},
      {{"4 before start", "call", 4, "010150c3"}, {"reply 00" + empty_snapshot() + relay_unavailable}},
      {{"5 no engine", "call", 5, text_hex("t") + "02000000"}, {"reply 00" + empty_snapshot() + "0105000000"}},
      {{"6", "call", 6, none}, {"reply 00" + std::string(42, '0')}},
      {{"7", "call", 7, none}, {"reply 00" + empty_snapshot()}},
      {{"8 nobody waits", "call", 8, text_hex("conflict-1") + "02000000"},
       {"reply 00" + empty_snapshot() + "0106000000"}},
      {{"9 nobody waits", "call", 9, text_hex("incoming-1") + "0200000003000000"},
       {"reply 00" + empty_snapshot() + "0103000000"}},
      {{"10 before start", "call", 10, text_hex("t")}, {"reply 00" + empty_snapshot() + refused(5)}},
      {{"11", "call", 11, none}, {"reply 00" + text_hex("0.1.0")}},
      {{"12", "stream", 12, text_hex("go")},
       {"reply 00", "item 00" + command_event("00000000", "00000000"), "item 00" + command_event("01000000", "01000000"),
        "closed"}},
      {{"13 before start", "call", 13, none}, {"reply " + answer(1, "dashboard.not_initialized")}},
      {{"14", "call", 14,
        text_hex("i") + text_hex("id") + text_hex("n") + "01000000" + text_hex("127.0.0.1:1") + "00000000" +
            "1e000000"},
       {"reply " + answer(1, "dashboard.not_initialized")}},
      {{"15 empty directory", "call", 15, text_hex("") + text_hex("/r") + text_hex("name") + "0100"},
       {"reply " + answer(1, "dashboard.invalid_configuration")}},
      {{"16", "call", 16, none}, {"reply 00"}},
      {{"17 before start", "call", 17, text_hex("pelvane://relay/x")}, {"reply 00" + empty_snapshot() + relay_unavailable}},
      {{"18", "call", 18, none}, {"reply " + answer(1, "dashboard.not_initialized")}},
      {{"19", "call", 19, text_hex("event=1")}, {"reply 00"}},
      {{"20 before start", "call", 20, none}, {"reply 00" + raised_once(empty_snapshot()) + "00"}},
      {{"21 before start", "call", 21, none}, {"reply 00" + empty_snapshot() + relay_unavailable}},
      {{"22", "call", 22, text_hex("lease-1")}, {"reply 00" + text_hex("native-dir:v1:lease-1")}},
      {{"22 invalid lease", "call", 22, text_hex("a b")}, {"reply " + answer(1, "selection.invalid_lease")}},
      {{"23 bad descriptor", "call", 23, "ffffffff"}, {"reply " + answer(1, "selection.invalid_descriptor")}},
      {{"24 before start", "call", 24, none}, {"reply " + answer(1, "dashboard.not_initialized")}},
      {{"25", "call", 25, text_hex("native-dir:v1:none")}, {"reply 0000"}},
      {{"26", "call", 26, text_hex("native-fd:v1:99")}, {"reply 00"}},
      {{"27", "call", 27, text_hex("i")}, {"reply " + answer(1, "dashboard.not_initialized")}},
      {{"28 before start", "call", 28, text_hex("r")}, {"reply 00" + empty_snapshot() + relay_unavailable}},
      // Without an engine nothing can be retried (transferNotRetryable, 4).
      {{"29", "call", 29, text_hex("t")}, {"reply 00" + empty_snapshot() + "01" + "04000000"}},
      {{"30", "call", 30, text_hex("t") + "02"}, {"reply 00" + empty_snapshot() + "01" + "04000000"}},
      {{"31 before start", "call", 31, text_hex("c")}, {"reply 00" + empty_snapshot() + relay_unavailable}},
      {{"32 before start", "call", 32, text_hex("d") + "01"}, {"reply 00" + empty_snapshot() + refused(15)}},
      {{"33", "call", 33, "03000000"}, {"reply " + answer(1, "dashboard.not_initialized")}},
      {{"34", "call", 34,
        text_hex("d") + "01000000" + text_hex("/p") + text_hex("p") + "0500000000000000" + "000000" + "01"},
       {"reply 00" + empty_snapshot() + "01" + "01000000"}},  // no such device: peerUnavailable
      {{"35 before start", "call", 35, text_hex("t")}, {"reply " + answer(1, "text.preview_unavailable")}},
      {{"36 before start", "call", 36, text_hex("t")}, {"reply " + answer(1, "record.reveal_unavailable")}},
      {{"38 before start", "call", 38, text_hex("n")}, {"reply 00" + empty_snapshot() + refused(12)}},
      {{"39", "stream", 39, none, "--items 1"}, {"reply 00", "item 00" + empty_snapshot()}},
      {{"39 signed port", "call", 39, text_hex("+7")}, {"reply 00"}},
      {{"40 unknown handles", "call", 40, "0100000000000080" "0200000000000080"},
       {"reply " + answer(3, "unknown UI function handle 9223372036854775809")}},
      {{"41 unknown handle", "call", 41, "0300000000000080"},
       {"reply " + answer(3, "unknown UI function handle 9223372036854775811")}},
      {{"42", "stream", 42, text_hex("t"), "--items 1"}, {"reply 00", "item 00" + empty_details("t")}},
      {{"42 empty id", "stream", 42, text_hex("")}, {"reply 00", "closed"}},
      {{"0", "call", 0, none}, {"reply " + answer(3, "unknown bridge function 0")}},
      {{"43", "call", 43, "01"}, {"reply " + answer(3, "unknown bridge function 43")}},
  };
  // Rows are independent because the host is started anew for each: function 20 raises the
  // revision to 1, yet the row for 21 expects revision 0 again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.name);
    const HostRun run = host(c.call.mode, c.call.id, c.call.arguments, c.call.options);
    // The status tells how the host itself fared. Calls answered with a failure still end with 0,
    // as their failure is in the reply line.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.lines, c.expected);
  }
}

// Before start-up an unblock is refused, and its log line is already part of the snapshot.
TEST(BridgeHost, UnblockBeforeStartLogsAndRefuses) {
  const HostRun run = host("call", 37, text_hex("x"), "");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_TRUE(run.lines[0].starts_with("reply 00")) << run.lines[0];
  // The call passes "x", yet the expected log text has nothing after "identity=".
  EXPECT_NE(run.lines[0].find(hex("TRUST unblock identity= ok=false")), std::string::npos) << run.lines[0];
  // Code 0 is still a refusal: refused(0) is 01 and four zero bytes, while a result without an
  // error ends in a single 00.
  EXPECT_TRUE(run.lines[0].ends_with(refused(0))) << run.lines[0];
}

TEST(BridgeHost, RegistersAHandedOverFile) {
  pelvane::test_support::TempDir dir;
  const auto path = dir / "payload";
  // O_CLOEXEC is left out on purpose: with it the descriptor would be closed when the shell
  // starts, and the number passed below would name nothing in the host.
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);  // inherited by the host
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "hello", 5), 5);
  // An inherited descriptor keeps its number, so this process's number is valid in the host. It
  // may be closed afterwards because host() returns after the run has ended.
  const HostRun run = host("call", 23, u32_hex(static_cast<std::uint32_t>(fd)));
  ::close(fd);
  ASSERT_EQ(run.lines.size(), 1u);
  // The fixed part has 13 characters, so length 14 leaves one for the registered file's number,
  // which is not compared.
  EXPECT_TRUE(run.lines[0].starts_with("reply 00" + u32_hex(14) + hex("native-fd:v1:"))) << run.lines[0];
  // The reply ends with the file's size as a 64-bit number, the five bytes written above.
  EXPECT_TRUE(run.lines[0].ends_with("0500000000000000")) << run.lines[0];
}

// Each row breaks the arguments in one way, and the failure text tells which check caught it, so
// the order of the engine's checks is pinned too.
TEST(BridgeHost, MalformedBuffersFailBeforeAnyBody) {
  struct Case {
    Call call;
    std::string failure_prefix;
  };
  const std::string data_ended = "data ended before the value was complete";
  const std::string invalid = "internal error: entered unreachable code: Invalid variant for ";
  // Lengths are signed: ffffffff is -1 and overflows, while ffffff7f is 2147483647, passes as a
  // length and then runs out of data. In the row with --capacity 9, five bytes are written, but
  // the missing action is read from the zero-filled tail, hence "written 5, read 9". The port
  // 9223372036854775808 is one more than a signed 64-bit number can hold.
  const std::vector<Case> cases = {
      {{"short data", "call", 34, "0500000061"}, data_ended},
      {{"short integer", "call", 23, "0100"}, data_ended},
      {{"negative length", "call", 10, "ffffffff"}, "capacity overflow"},
      {{"negative count", "call", 34, "00000000ffffffff"}, "capacity overflow"},
      {{"bad UTF-8", "call", 10, "02000000c328"}, "text is not valid UTF-8"},
      {{"extra byte", "call", 11, "00"}, "argument bytes written and read differ: written 1, read 0"},
      {{"extra byte after a record", "call", 1, "0000000000"},
       "argument bytes written and read differ: written 5, read 4"},
      {{"extra byte after a registry call", "call", 22, text_hex("x") + "00"},
       "argument bytes written and read differ: written 6, read 5"},
      {{"zero-filled tail", "call", 5, text_hex("a"), "--capacity 9"},
       "argument bytes written and read differ: written 5, read 9"},
      {{"direction", "call", 3, "02000000"}, invalid + "TransferDirection: 2"},
      {{"transfer action", "call", 5, text_hex("t") + "03000000"}, invalid + "DashboardTransferAction: 3"},
      {{"conflict decision", "call", 8, text_hex("c") + "03000000"}, invalid + "DashboardConflictDecision: 3"},
      {{"incoming action", "call", 9, text_hex("i") + "0300000000000000"}, invalid + "DashboardIncomingAction: 3"},
      {{"conflict policy", "call", 9, text_hex("i") + "0000000004000000"}, invalid + "DashboardConflictPolicy: 4"},
      {{"discovery status", "call", 33, "ffffffff"}, invalid + "DiscoveryStatus: -1"},
      {{"empty port", "call", 39, text_hex("")}, "stream port is not a decimal number"},
      {{"port with a letter", "call", 39, text_hex("12x")}, "stream port is not a decimal number"},
      {{"sign alone", "call", 39, text_hex("+")}, "stream port is not a decimal number"},
      {{"two signs", "call", 39, text_hex("--5")}, "stream port is not a decimal number"},
      {{"port past 64 bits", "call", 42, text_hex("t") + text_hex("9223372036854775808")},
       "stream port is not a decimal number"},
      {{"huge count", "call", 34, "00000000ffffff7f"}, data_ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.name);
    const HostRun run = host(c.call.mode, c.call.id, c.call.arguments, c.call.options);
    EXPECT_EQ(run.status, 0);
    // An assertion and not an expectation, since the lines below read the first entry.
    ASSERT_EQ(run.lines.size(), 1u);
    // Action 3, the text's 32-bit length, then the failure.
    ASSERT_TRUE(run.lines[0].starts_with("reply 03")) << run.lines[0];
    // The text begins at 16: six characters of "reply ", two digits of action, eight of length.
    // Each character of the prefix takes two digits, and whatever follows it is not compared.
    EXPECT_EQ(run.lines[0].substr(16, 2 * c.failure_prefix.size()), hex(c.failure_prefix)) << run.lines[0];
  }
}

TEST(BridgeHost, StreamClosedOnceEvenWhenNobodyListens) {
  // The host stops listening after the reply; the close still goes out exactly once and nothing
  // else reaches the reply port.
  const HostRun run = host("stream", 42, text_hex("t"), "--items 0");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.lines, std::vector<std::string>{"reply 00"});
}

// Status 2 stands for a command line the host rejects, 1 for a library it cannot open.
TEST(BridgeHost, CommandLine) {
  EXPECT_EQ(host_command("call").status, 2);
  EXPECT_EQ(host_command("call x").status, 2);
  // Three hex digits do not make whole bytes.
  EXPECT_EQ(host_command("call 11 abc").status, 2);
  EXPECT_EQ(host_command("ring 11").status, 2);
  // Here --items is refused with "call"; the tables above pass it with "stream".
  EXPECT_EQ(host_command("call 11 --items 1").status, 2);
  // Started directly because host_command() always puts the built library's path in front.
  const int status = std::system(
      (std::string(PELVANE_BRIDGE_HOST) + " /nonexistent/libpelvane_ffi.so call 11 2>/dev/null").c_str());
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
}

}  // namespace
