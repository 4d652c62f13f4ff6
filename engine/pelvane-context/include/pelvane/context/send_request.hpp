#pragma once
// What the engine is asked to send: a listed device and a selection. The dashboard's send
// command checks it before a send task gets it; the task keeps it for a retry.

#include <cstdint>
#include <string>
#include <vector>

#include "pelvane/context/events.hpp"

namespace pelvane::ffi {

// One entry of a send selection.
struct SendSource {
  std::string path;  // a path or a native locator
  std::string display_name;
  std::uint64_t size = 0;
  bool is_directory = false;
  bool is_text = false;
  bool is_clipboard = false;
  bool operator==(const SendSource&) const = default;
};

struct SendRequest {
  std::string device_id;  // the listed device's id (a peer id or a fallback id)
  std::vector<SendSource> files;
  SendContentType content_type = SendContentType::files;
  bool operator==(const SendRequest&) const = default;
};

}  // namespace pelvane::ffi
