// Manifest entries as a receiver sees them: ManifestEntry frames decoded and validated, each
// path checked by the relative-path rules, then the entries prepared against a receive root
// (conflicts, folders, part files). The root holds a symbolic link to a folder outside it.
//
// Input: one byte of settings (bits 0-1 the conflict policy, bit 2 publish, bit 3 special),
// then frames back to back as in the frame target.
//
// Properties: a path the rules accept splits into the safe components it is made of and
// has part-file siblings beside it; every prepared destination passes the rules; part files
// land inside the root; nothing is ever created outside the root.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "fuzz_support.hpp"
#include "pelvane/core/destination.hpp"
#include "pelvane/core/manifest.hpp"
#include "pelvane/core/part_file.hpp"
#include "pelvane/core/relative_path.hpp"
#include "pelvane/protocol/frame.hpp"

using namespace pelvane;
using pelvane::fuzz::require;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPartFiles = 8;  // each part file holds a 4 MiB buffer

void check_path_rules(const std::string& path) {
  auto components = core::validate_relative_path(path);
  if (!components) return;
  std::string joined;
  for (std::string_view piece : *components) {
    require(!piece.empty() && piece != "." && piece != "..", "no component walks up or is empty");
    require(piece.size() <= core::kMaxComponentBytes, "components are at most 240 bytes");
    if (!joined.empty()) joined += '/';
    joined += piece;
  }
  require(joined == path, "the components make up the path");
  require(path.size() <= core::kMaxRelativePathBytes && path.front() != '/', "accepted paths are short and relative");
  require(path.find('\\') == std::string::npos && path.find('\0') == std::string::npos, "no backslash or NUL");
  fs::path destination = fs::path("root") / path;
  auto hidden = core::hidden_part_path(destination);
  auto plain = core::part_path(destination);
  require(hidden && plain, "an accepted path has part-file names");
  require(hidden->parent_path() == destination.parent_path() && plain->parent_path() == destination.parent_path(),
          "part files lie beside their destination");
  require(hidden->filename().string() == "." + destination.filename().string() + ".part", "the hidden part name");
}

bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = fuzz::scratch_folder() / "root";
  static const fs::path outside = fuzz::scratch_folder() / "outside";
  if (size == 0) return 0;
  const std::uint8_t settings = data[0];

  std::vector<protocol::FileEntry> batch;
  ByteView rest(data + 1, size - 1);
  while (!rest.empty()) {
    std::size_t take = rest.size();
    if (rest.size() >= protocol::kFramePrefixLength) {
      take = std::min<std::size_t>(rest.size(), protocol::kFramePrefixLength + std::size_t{protocol::read_frame_prefix(rest)});
    }
    auto envelope = protocol::decode_frame(rest.first(take));
    rest = rest.subspan(take);
    if (!envelope) continue;
    auto* entry = std::get_if<protocol::ManifestEntry>(&envelope->payload);
    if (!entry || !entry->entry) continue;
    check_path_rules(entry->entry->relative_path);
    // The receiver refuses the transfer at the first unsafe path.
    if (!core::validate_relative_path(entry->entry->relative_path)) break;
    batch.push_back(*entry->entry);
  }
  if (batch.empty()) return 0;

  fs::create_directories(root);
  fs::create_directories(outside);
  std::error_code ec;
  fs::create_directory_symlink(outside, root / "link", ec);

  auto policy = static_cast<core::ConflictPolicy>(settings & 3);
  core::TakenNames taken;
  for (const auto& entry : batch) taken.insert(core::lower_case_full(entry.relative_path));
  auto prepared = core::prepare_receive_entries(root, nullptr, batch, std::move(taken), (settings & 4) != 0,
                                                (settings & 8) != 0, policy);
  if (prepared) {
    for (const auto& entry : prepared->entries) {
      require(core::validate_relative_path(entry.relative_destination).ok(), "prepared destinations are safe");
    }
    if (core::prepare_destination(root, prepared->folders)) {
      const fs::path canonical = fs::canonical(root);
      std::size_t opened = 0;
      for (const auto& entry : prepared->entries) {
        if (entry.skip || entry.conflict || opened == kMaxPartFiles) continue;
        ++opened;
        auto part = core::open_new_part(root, entry.relative_destination, entry.size, entry.overwrite,
                                        entry.part_path.filename().string());
        if (!part) continue;
        require(inside(canonical, part->part_path) && inside(canonical, part->destination_path),
                "part files lie inside the root");
      }
    }
  }
  require(fs::is_empty(outside), "nothing is created outside the root");
  fuzz::empty_folder(root);
  return 0;
}
