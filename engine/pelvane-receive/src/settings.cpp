/*
 * Reads the two small receive settings, checks short texts before they are passed on, and resolves
 * cache folders and peer routes. Both settings go through read_prefix, which bounds the read, and
 * unusable content yields a default instead of an error. The text checks allow a fixed set of
 * characters and replace the whole value when one falls outside it.
 */
#include "pelvane/receive/settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "pelvane/context/routes.hpp"
#include "pelvane/core/relative_path.hpp"

namespace pelvane::ffi {
namespace {

// At most `limit` bytes of the file; none when it cannot be read.
std::optional<std::string> read_prefix(const std::filesystem::path& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  // A file shorter than the limit sets the eof and fail bits but not bad, so it counts as read,
  // and gcount gives its true length.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::filesystem::path read_receive_directory_setting(const std::filesystem::path& settings_file,
                                                     const std::filesystem::path& fallback) {
  // One byte more than allowed tells a long file from one of exactly the limit.
  auto text = read_prefix(settings_file, kReceiveDirectorySettingBytes + 1);
  if (!text || text->size() > kReceiveDirectorySettingBytes || !core::is_valid_utf8(*text)) return fallback;
  // Nothing is trimmed here: a leading blank leads to the fallback, and a trailing newline would
  // be part of the folder name.
  if (text->empty() || text->front() != '/') return fallback;
  std::error_code error;
  auto canonical = std::filesystem::canonical(*text, error);
  // A folder that cannot be resolved, for example because it does not exist yet, is returned as
  // written and not replaced by the fallback.
  if (error) return std::filesystem::path(*text);
  return canonical;
}

core::ConflictPolicy read_conflict_policy_setting(const std::filesystem::path& settings_file) {
  // A longer file is cut at the limit, not refused as the folder setting is.
  auto text = read_prefix(settings_file, kConflictPolicySettingBytes);
  if (!text || !core::is_valid_utf8(*text)) return core::ConflictPolicy::Ask;
  std::string_view word(*text);
  while (!word.empty() && is_blank(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_blank(word.back())) word.remove_suffix(1);
  if (word == "rename") return core::ConflictPolicy::Rename;
  if (word == "overwrite") return core::ConflictPolicy::Overwrite;
  if (word == "skip") return core::ConflictPolicy::Skip;
  return core::ConflictPolicy::Ask;
}

// Returns the code to pass on and whether the received file may go. "saved:x" gives true because
// the part before the colon is "saved"; "saved_x" has no colon, so the whole text is compared and
// gives false.
std::pair<std::string, bool> sanitize_result_code(std::string_view result) {
  const bool allowed = !result.empty() && result.size() <= 64 && std::all_of(result.begin(), result.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == ':' || c == '_';
  });
  if (!allowed) return {"invalid_result", false};
  const auto head = result.substr(0, result.find(':'));
  // Only a saved copy lets the received file go; a failed album save keeps it.
  return {std::string(result), head == "saved"};
}

// Line breaks are not in the allowed set, so one event cannot produce a second log line.
std::string receive_diagnostic_line(std::string_view event) {
  const bool allowed =
      !event.empty() && event.size() <= kDiagnosticEventBytes && std::all_of(event.begin(), event.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
               c == '.' || c == ':' || c == '=' || c == '_';
      });
  return "RECEIVE " + std::string(allowed ? event : "invalid_event");
}

std::optional<std::filesystem::path> cache_entry_path(const std::filesystem::path& directory, std::string_view name) {
  const auto joined = directory / name;
  struct stat st {};
  // lstat makes a symbolic link under this name count as no folder, even if it points to one.
  if (::lstat(joined.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::error_code error;
  auto canonical = std::filesystem::canonical(joined, error);
  if (error) return std::nullopt;
  return canonical;
}

// Yields the address only if its device is known and is the wanted peer; ids are compared in their
// text form.
std::optional<std::string> route_candidate_from_entry(std::string_view wanted_peer_id, std::string_view address,
                                                      const std::optional<identity::DeviceId>& device_id) {
  if (!device_id) return std::nullopt;
  if (peer_id_text(*device_id) != wanted_peer_id) return std::nullopt;
  return std::string(address);
}

}  // namespace pelvane::ffi
