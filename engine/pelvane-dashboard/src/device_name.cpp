#include "pelvane/dashboard/device_name.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "pelvane/base/private_directory.hpp"
#include "pelvane/base/utf8.hpp"
#include "pelvane/context/text.hpp"
#include "file_io.hpp"
#include "pelvane/context/text_walk.hpp"

namespace pelvane::ffi {
namespace {

// Stores of this process share one temporary name; they run one at a time.
std::mutex g_store_lock;

bool forbidden(char32_t c) {
  return detail::is_control(c) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Extended grapheme clusters of valid UTF-8; SIZE_MAX when ICU cannot count them.
std::size_t grapheme_clusters(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
  if (U_FAILURE(status)) return SIZE_MAX;
  std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(
      ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status), &ubrk_close);
  if (U_FAILURE(status)) return SIZE_MAX;
  ubrk_setUText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) return SIZE_MAX;
  std::size_t count = 0;
  ubrk_first(breaks.get());
  while (ubrk_next(breaks.get()) != UBRK_DONE) ++count;
  return count;
}

CodeFailure storage_failure(std::string detail) { return code_failure(codes::device_name_storage, std::move(detail)); }

std::string errno_text(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

CodeResult<std::string> check_device_name(std::string_view name) {
  if (!is_valid_utf8(name)) {
    return fail(code_failure(codes::invalid_device_name, "not UTF-8"));
  }
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  for (std::size_t at = 0; at < name.size();) {
    const auto decoded = detail::decode_char(name, at);
    if (forbidden(decoded.value)) return fail(code_failure(codes::invalid_device_name, "control character"));
    if (!is_unicode_white_space(decoded.value)) {
      if (first == std::string_view::npos) first = at;
      end = at + decoded.length;
    }
    at += decoded.length;
  }
  if (first == std::string_view::npos) return fail(code_failure(codes::invalid_device_name, "empty"));
  const std::string_view trimmed = name.substr(first, end - first);
  if (trimmed.size() > kDeviceNameBytes) return fail(code_failure(codes::invalid_device_name, "too long"));
  if (grapheme_clusters(trimmed) > kDeviceNameClusters) {
    return fail(code_failure(codes::invalid_device_name, "too many characters"));
  }
  return std::string(trimmed);
}

CodeResult<std::string> load_device_name(const std::filesystem::path& data_directory, std::string_view default_name) {
  const auto path = data_directory / kDeviceNameFileName;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !error) return store_device_name(data_directory, default_name);
    return fail(storage_failure("unreadable"));
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  if (file.bad()) return fail(storage_failure("read failed"));
  const std::string text = contents.str();
  if (!is_valid_utf8(text)) {
    return fail(storage_failure("not UTF-8"));
  }
  const std::size_t header = kDeviceNameHeader.size() + 1;
  if (text.size() < header || !text.starts_with(kDeviceNameHeader) || text[kDeviceNameHeader.size()] != '\n') {
    return fail(storage_failure("bad header"));
  }
  std::string_view stored = std::string_view(text).substr(header);
  if (stored.ends_with('\n')) stored.remove_suffix(1);
  auto checked = check_device_name(stored);
  if (!checked) return fail(storage_failure("stored name breaks the rules"));
  return std::move(checked).value();
}

CodeResult<std::string> store_device_name(const std::filesystem::path& data_directory, std::string_view name) {
  auto checked = check_device_name(name);
  if (!checked) return fail(std::move(checked).error());
  const std::error_code error = ensure_private_directory(data_directory);
  if (error) return fail(storage_failure("create directory: " + error.message()));

  std::lock_guard guard(g_store_lock);
  const auto target = data_directory / kDeviceNameFileName;
  const auto temporary =
      data_directory / (std::string(kDeviceNameFileName) + "." + std::to_string(::getpid()) + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(storage_failure(errno_text("create")));
  const std::string record = std::string(kDeviceNameHeader) + "\n" + *checked + "\n";
  std::string failure;
  if (!detail::write_all(fd, record)) failure = errno_text("write");
  if (failure.empty() && ::fsync(fd) != 0) failure = errno_text("sync");
  if (failure.empty() && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno_text("rename");
  ::close(fd);
  if (!failure.empty()) {
    // A temporary file left behind would make every later store of this process fail.
    ::unlink(temporary.c_str());
    return fail(storage_failure(std::move(failure)));
  }
  return std::move(checked).value();
}

}  // namespace pelvane::ffi
