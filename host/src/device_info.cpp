/*
 * Turns the kernel's uname data and a sysfs file into short strings about the machine. The
 * functions without parameters fetch the input and pass it to a counterpart that does the parsing.
 * Failures are not reported: a failed uname parses as empty text and gives "Linux 0.0.0" or
 * "x86_64", and an unreadable model gives an empty string.
 */
#include "device_info.hpp"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>

namespace pelvane::host::DeviceInfo {

namespace {

constexpr std::size_t kMaxModelBytes = 256;

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads up to three runs of digits, each after the first needing a dot before it:
// "6.8.0-45-generic" gives 6, 8 and 0 and stops at the dash. Parts not reached stay "0".
QString osVersionFromRelease(std::string_view release) {
  std::array<QString, 3> parts{QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0")};
  std::size_t at = 0;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    std::size_t end = at;
    while (end < release.size() && digit(release[end])) ++end;
    if (end == at) break;
    // Leading zeros and absurd lengths say nothing useful; the number is kept as written, short.
    auto number = release.substr(at, std::min<std::size_t>(end - at, 9));
    // Nine digits are at most 999,999,999, so stoul cannot overflow. It also drops leading zeros:
    // "08" becomes 8.
    parts[index] = QString::number(std::stoul(std::string(number)));
    if (end >= release.size() || release[end] != '.') break;
    at = end + 1;
  }
  return QStringLiteral("Linux %1.%2.%3").arg(parts[0], parts[1], parts[2]);
}

QString osVersion() {
  utsname name{};
  if (::uname(&name) != 0) return osVersionFromRelease({});
  return osVersionFromRelease(name.release);
}

QString modelFromFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::array<char, 4096> buffer{};
  std::size_t size = 0;
  // A read may return less than asked, so it repeats until end of file or a full buffer.
  while (size < buffer.size()) {
    const ssize_t got = ::read(fd, buffer.data() + size, buffer.size() - size);
    if (got < 0) {
      ::close(fd);
      return {};
    }
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  std::string_view text(buffer.data(), size);
  text = text.substr(0, text.find('\n'));
  constexpr std::string_view kBlank = " \t\r\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(kBlank) - first + 1);
  if (text.size() > kMaxModelBytes) {
    text = text.substr(0, kMaxModelBytes);
    // Not in the middle of a character: a last sequence that the cut shortened goes.
    std::size_t lead = text.size();
    while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
      const auto byte = static_cast<unsigned char>(text[lead - 1]);
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      // If a three-byte character starts at offset 254, it would end at 257, past the cut at 256,
      // so the text shrinks to 254 bytes.
      if (lead - 1 + length > text.size()) text = text.substr(0, lead - 1);
    }
  }
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString model() { return modelFromFile("/sys/class/dmi/id/product_name"); }

QString archFromMachine(std::string_view machine) {
  return machine == "aarch64" ? QStringLiteral("arm64") : QStringLiteral("x86_64");
}

QString arch() {
  utsname name{};
  if (::uname(&name) != 0) return archFromMachine({});
  return archFromMachine(name.machine);
}

}  // namespace pelvane::host::DeviceInfo
