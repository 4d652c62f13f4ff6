// pelvane-devtool subcommands of signed links and reachability probes: link build, link parse
// and probe. None starts an engine; link build reads (or creates) DIR's identity only.

#include <charconv>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "command.hpp"
#include "pelvane/base/clock.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/engine_testing/devtool_support.hpp"
#include "pelvane/links/links.hpp"
#include "pelvane/links/probes.hpp"

namespace {

using namespace pelvane;
using namespace pelvane::ffi;

constexpr std::string_view kLinkUsage =
    "link build DIR --addresses ADDRS [--expires-in S] [--join CODE] | link parse TEXT --now SECS [--relay]";
constexpr std::string_view kProbeUsage = "probe [--once] TARGET...";

using devtool::print_line;

// Returns 1 so that a command can report its failure and end with a single return statement; an
// empty field leaves the "field=" part out.
int print_failure(std::string_view code, std::string_view field = {}) {
  std::string line = "failed code=" + std::string(code);
  if (!field.empty()) line += " field=" + std::string(field);
  print_line(line);
  return 1;
}

// link parse names the invalid field; the other commands print the code alone.
int print_link_failure(const ConnectionLinkError& error, bool with_field = false) {
  // Only InvalidField carries a field name, so a link parse whose expiry is "abc" prints
  // field=expiry, while an expired link prints its code alone.
  const bool field = with_field && error.kind == ConnectionLinkErrorKind::InvalidField;
  return print_failure(link_error_code(error), field ? error.field : std::string_view{});
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so the end check is what refuses
  // "12s". Leading white space and "+" are refused as well, and "-" is taken only when T is
  // signed.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

using devtool::parse_address_list;

std::string join_addresses(const std::vector<transport::SocketAddress>& addresses) {
  std::string out;
  for (const auto& address : addresses) out += (out.empty() ? "" : ",") + address.to_string();
  return out;
}

int run_link_build(const devtool::Args& args) {
  if (args.size() < 2) return devtool::usage_error(kLinkUsage);
  std::optional<std::string> addresses_text;
  std::optional<std::string> join_code;
  std::int64_t expires_in = 300;
  // Options start at index 2, after the subcommand and DIR. An option given as the last word
  // without its value fails the i + 1 test and falls through to the usage error; a repeated option
  // keeps its last value.
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--addresses" && i + 1 < args.size()) {
      addresses_text = args[++i];
    } else if (args[i] == "--expires-in" && i + 1 < args.size()) {
      auto parsed = parse_number<std::int64_t>(args[++i]);
      if (!parsed) return devtool::usage_error(kLinkUsage);
      expires_in = *parsed;
    } else if (args[i] == "--join" && i + 1 < args.size()) {
      join_code = args[++i];
    } else {
      return devtool::usage_error(kLinkUsage);
    }
  }
  if (!addresses_text) return devtool::usage_error(kLinkUsage);

  // The list is parsed before the identity is touched, so a malformed address ends the command
  // without creating an identity in DIR.
  auto addresses = parse_address_list(*addresses_text);
  if (!addresses) return print_link_failure(addresses.error());
  auto identity = identity::load_or_create_identity(std::filesystem::path(args[1]) / identity::kIdentityFileName);
  if (!identity) return print_failure(identity.error().code());
  const std::int64_t now_ms = now_unix_ms();
  // A negative time must be caught before the cast below, which would turn it into a huge unsigned
  // value.
  if (now_ms < 0) return print_failure(codes::clock_invalid);
  const std::uint64_t now = static_cast<std::uint64_t>(now_ms / 1000);
  std::uint64_t expiry = 0;
  if (expires_in >= 0) {
    const auto ahead = static_cast<std::uint64_t>(expires_in);
    // The sum stops at the largest 64-bit value instead of wrapping to a time in the past. With
    // now at 1000, the default 300 gives 1300.
    expiry = ahead > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                        : now + ahead;
  } else {
    // Adding 1 before the negation keeps the smallest 64-bit integer from overflowing: -5 becomes
    // -(-4) = 4, then 4 + 1 = 5 seconds behind.
    const auto behind = static_cast<std::uint64_t>(-(expires_in + 1)) + 1;
    expiry = behind > now ? 0 : now - behind;
  }
  auto nonce = generate_link_nonce();
  if (!nonce) return print_failure(nonce.error().code);
  // Lifetimes are left to the builder, so --expires-in 0 or a negative value ends as Expired and
  // 601 as Lifetime.
  auto link = join_code ? build_relay_link(*identity, *nonce, *addresses, *join_code, now, expiry)
                        : build_connect_link(*identity, *nonce, *addresses, now, expiry);
  if (!link) return print_link_failure(link.error());
  print_line(*link);
  return 0;
}

int run_link_parse(const devtool::Args& args) {
  if (args.size() < 2) return devtool::usage_error(kLinkUsage);
  std::optional<std::uint64_t> now;
  bool relay = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--now" && i + 1 < args.size()) {
      // The time to check against comes from the command line and not from the clock, so a link
      // gives the same result on every run with the same value.
      now = parse_number<std::uint64_t>(args[++i]);
      if (!now) return devtool::usage_error(kLinkUsage);
    } else if (args[i] == "--relay") {
      relay = true;
    } else {
      return devtool::usage_error(kLinkUsage);
    }
  }
  if (!now) return devtool::usage_error(kLinkUsage);

  // Taking the base type lets one description serve both kinds; the relay branch appends the join
  // code itself.
  auto describe = [](const ConnectLink& link) {
    return "expiry=" + std::to_string(link.expiry) + " device_id=" + to_hex(link.device_id) +
           " public_key=" + to_hex(link.public_key) + " nonce=" + to_hex(link.nonce) +
           " addresses=" + join_addresses(link.addresses);
  };
  if (relay) {
    auto link = parse_relay_link(args[1], *now);
    if (!link) return print_link_failure(link.error(), true);
    print_line(describe(*link) + " join_code=" + link->join_code);
  } else {
    auto link = parse_connect_link(args[1], *now);
    if (!link) return print_link_failure(link.error(), true);
    print_line(describe(*link));
  }
  return 0;
}

// The whole argument list is passed on with the subcommand still at index 0, which is why both
// handlers need at least two arguments.
int run_link(const devtool::Args& args) {
  if (args.empty()) return devtool::usage_error(kLinkUsage);
  if (args[0] == "build") return run_link_build(args);
  if (args[0] == "parse") return run_link_parse(args);
  return devtool::usage_error(kLinkUsage);
}

int run_probe(const devtool::Args& args) {
  ProbeMode mode = ProbeMode::Refresh;
  std::vector<ProbeTarget> targets;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The switch counts only as the first argument; later on the same word is read as an address
    // list.
    if (i == 0 && args[i] == "--once") {
      mode = ProbeMode::Pairing;
      continue;
    }
    auto candidates = parse_address_list(args[i]);
    // One bad list ends the command before any probe has run.
    if (!candidates) return print_link_failure(candidates.error());
    // The position, counted from 1, stands in for a peer id and matches the target number printed
    // below.
    targets.push_back({std::to_string(targets.size() + 1), std::move(candidates).value()});
  }
  if (targets.empty()) return devtool::usage_error(kProbeUsage);
  const auto flags = probe_targets_in_batches(targets, mode);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    print_line("target=" + std::to_string(i + 1) + " reachable=" + (flags[i] ? "true" : "false"));
  }
  // An unreachable target is an answer and not a failure, so the result stays 0.
  return 0;
}

// Registration is a side effect of initialising this constant; run_link is handed over as a
// pointer and can stay in the unnamed namespace.
const bool registered_link = devtool::register_command(
    {"link", kLinkUsage, "build a signed connect or relay link of DIR's identity, or parse and verify one",
     run_link});
const bool registered_probe = devtool::register_command(
    {"probe", kProbeUsage, "probe each target's addresses (refresh probe; --once: pairing probe) in batches of 16",
     run_probe});

}  // namespace
