/*
 * Turns image bytes into uniquely named PNG files. Bytes that are already PNG go straight to
 * writeStagedPng, which takes its names from prepareStagingPaths. Other formats go through
 * transcodeToStagedPng, which decodes them, has applyOrientation turn the pixels, encodes into a
 * BoundedBuffer and hands the result to writeStagedPng. Failures travel back as a StagingReply
 * with a fixed status and code. The decoder limit from setImageAllocationLimit is the one setting
 * that lasts between calls.
 */
#include "staged_png.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTransform>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <pelvane/base/private_directory.hpp>

namespace pelvane::host {

namespace {

// These helpers keep each code with its status: a broken limit answers "too_large", any other
// failure "error".
StagingReply writeFailed() { return StagingReply::failure("error", "write_failed"); }
StagingReply invalidImage() { return StagingReply::failure("error", "invalid_image"); }
StagingReply encodeFailed() { return StagingReply::failure("error", "encode_failed"); }
StagingReply dimensionsExceeded() { return StagingReply::failure("too_large", "image_dimensions_exceeded"); }
StagingReply imageTooLarge() { return StagingReply::failure("too_large", "image_too_large"); }

// The sides are tested before the product, which is taken in 64 bits. 16384 x 3906 is 63,995,904
// pixels and passes; 16384 x 3907 is 64,012,288 and fails although both sides are allowed.
bool withinLimits(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxStagedSide && height <= kMaxStagedSide &&
         width * height <= kMaxStagedPixels;
}

// write may take fewer bytes than asked, so the loop moves on by what was accepted and retries
// when a signal interrupts. A result of 0 counts as failure, otherwise the loop could spin
// forever. Empty data succeeds without a write.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Moves partial to final without ever replacing a file there. Filesystems without
// RENAME_NOREPLACE get the same promise from link(2), which refuses an existing name.
bool renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two errors mean that the flag is not supported. Others, such as EEXIST for a taken
  // name, are final and must not reach the link fallback.
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// A write-only device that refuses to grow past its limit, so an encoder producing more than
// a staged PNG may hold fails early instead of filling memory.
class BoundedBuffer : public QIODevice {
 public:
  explicit BoundedBuffer(qint64 limit) : m_limit(limit) {}
  QByteArray& bytes() { return m_bytes; }
  bool overflowed() const { return m_overflowed; }
  // Output can only be appended, so the device presents itself as one that cannot seek.
  bool isSequential() const override { return true; }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  // A block is taken whole or refused whole, and the first refusal is permanent. With a limit of
  // 10 and 8 bytes held, a block of 4 is refused, and so is a later block of 1 that would still
  // fit.
  qint64 writeData(const char* data, qint64 size) override {
    if (m_overflowed || m_bytes.size() + size > m_limit) {
      m_overflowed = true;
      return -1;
    }
    m_bytes.append(data, size);
    return size;
  }

 private:
  qint64 m_limit;
  QByteArray m_bytes;
  bool m_overflowed = false;
};

// Qt's transformation back to the EXIF orientation it was read from.
int exifOrientation(QImageIOHandler::Transformations transformation) {
  switch (transformation) {
    case QImageIOHandler::TransformationMirror: return 2;
    case QImageIOHandler::TransformationRotate180: return 3;
    case QImageIOHandler::TransformationFlip: return 4;
    case QImageIOHandler::TransformationFlipAndRotate90: return 5;
    case QImageIOHandler::TransformationRotate90: return 6;
    case QImageIOHandler::TransformationMirrorAndRotate90: return 7;
    case QImageIOHandler::TransformationRotate270: return 8;
    // No transformation, or a combination not listed, counts as upright, and applyOrientation then
    // returns nothing.
    default: return 1;
  }
}

}  // namespace

channels::Value StagingReply::toValue() const {
  if (ok()) {
    return channels::Value::map({{"status", status}, {"path", path}, {"displayName", displayName}, {"size", size}});
  }
  return channels::Value::map({{"status", status}, {"code", code}});
}

StagingReply StagingReply::failure(std::string status, std::string code) {
  StagingReply reply;
  reply.status = std::move(status);
  reply.code = std::move(code);
  return reply;
}

// The size is tested first, so memcmp never reads past shorter data.
bool hasPngSignature(QByteArrayView data) {
  return data.size() >= 8 && std::memcmp(data.data(), kPngSignature.data(), kPngSignature.size()) == 0;
}

void setImageAllocationLimit() { QImageReader::setAllocationLimit(kImageAllocationLimitMiB); }

std::string makeClipboardFileName() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  unsigned char random[4];
  // GRND_NONBLOCK makes the call fail instead of waiting for an unready entropy pool. A short
  // result is treated like an error, and all four bytes are then drawn again.
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    for (unsigned char& byte : random) byte = static_cast<unsigned char>(QRandomGenerator::system()->bounded(256));
  }
  char name[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. Nanoseconds are cut to
  // microseconds: 123456789 prints as 123456.
  std::snprintf(name, sizeof name, "Clipboard-%04d%02d%02d-%02d%02d%02d-%06ld-%02x%02x%02x%02x.png",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(now.tv_nsec / 1000), random[0], random[1], random[2], random[3]);
  return name;
}

std::optional<StagingTargets> prepareStagingPaths(const std::string& stagingDir) {
  if (stagingDir.empty()) return std::nullopt;
  // The staging folder is the application's own; a file of that name fails.
  if (ensure_private_directory(stagingDir)) return std::nullopt;
  StagingTargets targets;
  targets.fileName = makeClipboardFileName();
  // Trailing slashes are dropped so that the returned path has a single separator: "/tmp/a//"
  // gives "/tmp/a/<name>". The root keeps its slash and gets no second one.
  std::string directory = stagingDir;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  const std::string base = directory == "/" ? directory : directory + "/";
  targets.finalPath = base + targets.fileName;
  // The partial file sits beside the final one because a rename or link cannot cross filesystems.
  targets.partialPath = targets.finalPath + ".partial";
  return targets;
}

StagingReply writeStagedPng(QByteArrayView data, const std::string& stagingDir) {
  const auto targets = prepareStagingPaths(stagingDir);
  if (!targets) return writeFailed();
  // O_EXCL makes the open fail if the name exists, so from here on the partial file is known to be
  // this call's own and may be removed on failure.
  const int fd = ::open(targets->partialPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Whatever is already there is not ours to remove.
  if (fd < 0) return writeFailed();
  const bool written = writeAll(fd, data.data(), static_cast<std::size_t>(data.size()));
  const bool synced = written && ::fsync(fd) == 0;
  // The descriptor is closed even when the write or sync failed. A close error also counts, since
  // it can be the first report of lost data.
  const bool closed = ::close(fd) == 0;
  if (!written || !synced || !closed || !renameNoReplace(targets->partialPath, targets->finalPath)) {
    ::unlink(targets->partialPath.c_str());
    return writeFailed();
  }
  StagingReply reply;
  reply.status = "ok";
  reply.path = targets->finalPath;
  reply.displayName = targets->fileName;
  reply.size = data.size();
  return reply;
}

std::optional<QImage> applyOrientation(const QImage& image, int orientation) {
  if (orientation < 2 || orientation > 8 || image.isNull()) return std::nullopt;
  // Orientations 5 to 8 include a quarter turn and swap the sides: 4000 x 3000 with orientation 6
  // becomes 3000 x 4000.
  const int width = orientation < 5 ? image.width() : image.height();
  const int height = orientation < 5 ? image.height() : image.width();
  if (!withinLimits(width, height) || std::int64_t{image.width()} * image.height() > kMaxStagedPixels) {
    return std::nullopt;
  }
  // The EXIF orientations as Qt's exact mirrors and quarter turns, which copy pixels one to one
  // (no resampling) and keep the colour space: 2 mirror, 3 half turn, 4 flip, 5 transpose,
  // 6 quarter turn clockwise, 7 transverse, 8 quarter turn anticlockwise. 5 and 7 mirror the
  // turned copy in place, so there is never more than one copy beside the source.
  const QTransform clockwise(0, 1, -1, 0, 0, 0);
  QImage upright;
  switch (orientation) {
    case 2: upright = image.mirrored(true, false); break;
    case 3: upright = image.mirrored(true, true); break;
    case 4: upright = image.mirrored(false, true); break;
    case 5: upright = image.transformed(clockwise); upright.mirror(true, false); break;
    case 6: upright = image.transformed(clockwise); break;
    case 7: upright = image.transformed(clockwise); upright.mirror(false, true); break;
    case 8: upright = image.transformed(QTransform(0, -1, 1, 0, 0, 0)); break;
  }
  // Qt returns a null image when it cannot allocate the copy, so the result is checked before it
  // is used.
  if (upright.isNull() || upright.width() != width || upright.height() != height) return std::nullopt;
  // A turned image without a colour space is marked as sRGB; an existing one is kept.
  if (!upright.colorSpace().isValid()) upright.setColorSpace(QColorSpace(QColorSpace::SRgb));
  return upright;
}

StagingReply transcodeToStagedPng(QByteArrayView data, const std::string& stagingDir) {
  // fromRawData does not copy, so the caller's data must stay valid until the reader is done.
  QByteArray bytes = QByteArray::fromRawData(data.data(), data.size());
  QBuffer buffer(&bytes);
  if (data.isEmpty() || !buffer.open(QIODevice::ReadOnly)) return invalidImage();
  QImageReader reader(&buffer);
  // The orientation is applied by applyOrientation below. If the reader turned the image as well,
  // it would be turned twice.
  reader.setAutoTransform(false);
  reader.setDecideFormatFromContent(true);
  if (!reader.canRead()) return invalidImage();

  // Nothing is decoded before the header's size passes the limits.
  const QSize declared = reader.size();
  // A format that cannot tell its size before decoding is refused here too.
  if (!declared.isValid() || declared.width() <= 0 || declared.height() <= 0) return invalidImage();
  if (!withinLimits(declared.width(), declared.height())) return dimensionsExceeded();
  const int orientation = exifOrientation(reader.transformation());

  QImage decoded;
  // Decoding also fails when the image needs more than Qt's allocation limit. At 8 bytes a pixel,
  // 245 MiB holds 32,112,640 pixels, so such an image can pass the pixel limits and still end as
  // invalid_image.
  if (!reader.read(&decoded) || decoded.isNull()) return invalidImage();
  if (!withinLimits(decoded.width(), decoded.height())) return dimensionsExceeded();

  BoundedBuffer encoded(kMaxStagedPngBytes);
  {
    // This block bounds the lifetimes: plain points into the pixels of source, which is either
    // upright or decoded, so both must outlive the writer.
    std::optional<QImage> upright = applyOrientation(decoded, orientation);
    if (upright) decoded = QImage();  // one full-size copy at a time
    const QImage& source = upright ? *upright : decoded;
    // A view of the same pixels without the decoder's text entries, so the PNG carries none.
    QImage plain(source.constBits(), source.width(), source.height(), source.bytesPerLine(), source.format());
    // The view was built from pixels and format alone. An indexed image would lose its palette
    // without this, and the colour space has to be carried over likewise.
    plain.setColorTable(source.colorTable());
    plain.setColorSpace(source.colorSpace());
    encoded.open(QIODevice::WriteOnly);
    QImageWriter writer(&encoded, "png");
    const bool wrote = writer.write(plain);
    // Overflow is tested first because it also makes the write fail, and the caller would
    // otherwise get encode_failed for an image that is merely too large.
    if (encoded.overflowed()) return imageTooLarge();
    if (!wrote || encoded.bytes().size() < kMinStagedPngBytes) return encodeFailed();
  }
  // The turned copy went with the block; this frees the decoded pixels too before the slow file
  // work.
  decoded = QImage();
  return writeStagedPng(encoded.bytes(), stagingDir);
}

}  // namespace pelvane::host
