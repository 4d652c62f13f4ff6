/*
 * Keeps the listener's port in a small text file in the data directory, so that a later start can
 * ask for the same port. The record is a header line followed by the port in decimal. Loading
 * treats whatever does not fit that form as no saved port, and storing replaces the file as a
 * whole through a temporary one.
 */
#include "pelvane/session/listener_port.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace pelvane::ffi {
namespace {

// A valid record is 32 bytes at most; a little room for trailing line feeds.
constexpr std::size_t kMaxRecordBytes = 4096;

// Accepts 1 to 65535 with one optional leading plus and trailing line feeds: "+8080" followed by
// two line feeds gives 8080. Empty text, 0 and other characters give none.
std::optional<std::uint16_t> parse_port_text(std::string_view rest) {
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked at every digit, so value cannot overflow: 70000 is refused at its fifth digit, and
    // longer input stops there too.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::uint16_t> load_listener_port(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / kListenerPortFileName, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than allowed, so that a file over the limit shows itself by filling the extra
  // byte.
  std::string text(kMaxRecordBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxRecordBytes) return std::nullopt;
  const std::size_t header = kListenerPortHeader.size() + 1;
  if (text.size() < header || !text.starts_with(kListenerPortHeader) || text[header - 1] != '\n') {
    return std::nullopt;
  }
  return parse_port_text(std::string_view(text).substr(header));
}

bool store_listener_port(const std::filesystem::path& data_dir, std::uint16_t port) {
  const auto target = data_dir / kListenerPortFileName;
  const auto temporary =
      data_dir / (std::string(kListenerPortFileName) + "." + std::to_string(::getpid()) + ".tmp");
  const std::string content = std::string(kListenerPortHeader) + "\n" + std::to_string(port) + "\n";
  // Written beside the target, as rename replaces a file in one step only within one file system.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // The call stands before "&& ok" so that it runs after an earlier failure too; for close this
  // keeps the descriptor from leaking.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  ok = ok && std::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace pelvane::ffi
