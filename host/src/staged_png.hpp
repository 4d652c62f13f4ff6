#pragma once
// Staged PNG files: images handed to the UI for sending, written into the folder the UI names
// so that a file exists under its final name only when it is complete.
//
// A file is written as "<name>.partial" (created exclusively, 0600), synced, closed and moved to
// "<name>" with a rename that never replaces anything; every failure removes the partial file.
// Image data that is not PNG is decoded (pixel limits checked before and after decoding), turned
// upright by its orientation tag and encoded as PNG in memory before it is written the same way.
//
// Stateless and thread-safe: callers run these on their own worker threads (the clipboard's
// "pelvane.clipboard.io", the screenshot bridge's queue), never on the GUI thread.
// setImageAllocationLimit() must have run once at start-up before anything is transcoded.

#include <QByteArrayView>
#include <QImage>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <pelvane/channels/value.hpp>

namespace pelvane::host {

inline constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
inline constexpr int kMaxStagedSide = 16384;                    // pixels, width and height
inline constexpr std::int64_t kMaxStagedPixels = 64'000'000;    // width x height
inline constexpr std::int64_t kMaxStagedPngBytes = 33'554'432;  // 32 MiB
inline constexpr std::int64_t kMinStagedPngBytes = 8;
// What decoding 64,000,000 pixels at 4 bytes needs (244.1 MiB); the rotated copy is ours.
inline constexpr int kImageAllocationLimitMiB = 245;

// The answer of a staging operation; toValue() is the reply map the channels send:
//   {"status": "ok", "path", "displayName", "size"}
//   {"status": "error", "code": "write_failed" | "invalid_image" | "encode_failed"}
//   {"status": "too_large", "code": "image_dimensions_exceeded" | "image_too_large"}
struct StagingReply {
  std::string status;
  std::string code;         // empty for "ok"
  std::string path;         // "ok": the final path
  std::string displayName;  // "ok": the file name
  std::int64_t size = 0;    // "ok": the file's size in bytes

  bool ok() const { return status == "ok"; }
  channels::Value toValue() const;
  static StagingReply failure(std::string status, std::string code);
};

struct StagingTargets {
  std::string fileName;     // makeClipboardFileName()
  std::string partialPath;  // <dir>/<fileName>.partial
  std::string finalPath;    // <dir>/<fileName>
};

// Writes bytes that are already a complete PNG file, unchanged and untested, into stagingDir
// (created with missing parents). Answers "ok" or "write_failed".
StagingReply writeStagedPng(QByteArrayView data, const std::string& stagingDir);

// Decodes any format Qt's image plugins read (JPEG, TIFF, ...), applies its orientation and
// stages it as PNG. Answers "ok", "invalid_image", "image_dimensions_exceeded",
// "encode_failed", "image_too_large" or "write_failed".
StagingReply transcodeToStagedPng(QByteArrayView data, const std::string& stagingDir);

// Creates the staging directory and picks a name; nothing when the directory cannot be made.
std::optional<StagingTargets> prepareStagingPaths(const std::string& stagingDir);

// "Clipboard-YYYYMMDD-hhmmss-uuuuuu-rrrrrrrr.png": local time to the microsecond and 32 random
// bits (getrandom; Qt's system-seeded generator when that fails). 45 characters.
std::string makeClipboardFileName();

// The image turned upright for an EXIF orientation of 2 to 8; nothing for any other value, or
// when the result would break the pixel limits.
std::optional<QImage> applyOrientation(const QImage& image, int orientation);

bool hasPngSignature(QByteArrayView data);

// Raises Qt's process-wide decoder allocation limit to kImageAllocationLimitMiB. Call once at
// start-up, before any reader exists.
void setImageAllocationLimit();

}  // namespace pelvane::host
