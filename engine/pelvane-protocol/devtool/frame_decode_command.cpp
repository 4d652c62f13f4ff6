// pelvane-devtool frame-decode HEX: decodes and validates one whole frame (prefix included).

#include <iostream>

#include "command.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/protocol/frame.hpp"

namespace {

constexpr std::string_view kUsage = "frame-decode HEX";

// Errors go to standard output just like the result, so a script tells them apart by the exit
// status, 0 or 1, or by the leading "ok".
int run_frame_decode(const pelvane::devtool::Args& args) {
  if (args.size() != 1) return pelvane::devtool::usage_error(kUsage);
  auto frame = pelvane::parse_hex(args[0]);
  if (!frame) {
    std::cout << "invalid_hex HEX must be lower-case hexadecimal of even length\n";
    return 1;
  }
  auto envelope = pelvane::protocol::decode_frame(*frame);
  if (!envelope) {
    std::cout << envelope.error().to_string() << "\n";
    return 1;
  }
  auto type = envelope->message_type;
  std::cout << "ok message_type=" << static_cast<int>(type)
            << " payload=" << pelvane::protocol::message_type_name(type) << "\n";
  return 0;
}

// Initialising this constant is what adds the command, during static initialisation; nothing else
// here refers to it.
const bool registered = pelvane::devtool::register_command(
    {"frame-decode", kUsage, "decode and validate one peer frame given as hex", run_frame_decode});

}  // namespace
