/*
 * Answers clipboard requests from a method channel: reading yields file paths or a staged PNG,
 * writing puts a file's text or PNG on the clipboard. Qt's clipboard is touched on the GUI thread
 * only, while file access and image conversion go to a one-thread queue. Each queued job carries
 * copies of what it needs and posts its reply back to the GUI thread, so it does not depend on the
 * bridge still existing.
 */
#include "clipboard_bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include <cerrno>
#include <set>

#include <pelvane/base/thread_name.hpp>
#include <pelvane/base/utf8.hpp>

#include "staged_png.hpp"

namespace pelvane::host {

namespace {

using channels::MethodCall;
using channels::MethodResult;
using channels::Value;

const QString kUriListType = QStringLiteral("text/uri-list");
const QString kPngType = QStringLiteral("image/png");
// The image types tried after PNG, in this order: "public.jpeg", then TIFF.
const QString kLaterImageTypes[] = {QStringLiteral("image/jpeg"), QStringLiteral("image/tiff")};

Value statusReply(const char* status, const char* code) { return Value::map({{"status", status}, {"code", code}}); }

// Runs on the GUI thread later; needs nothing but what it holds.
void onMainThread(std::function<void()> work) {
  // The application object is the receiver, not the bridge, so replies still arrive after the
  // bridge is destroyed.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

// "." and ".." resolved, repeated and trailing slashes dropped; absolute paths only.
std::string standardizedPath(const std::string& path) {
  // Works on the text alone and does not look at the file system: "/a/./b//../c/" becomes "/a/c".
  // A ".." at the root stays at the root.
  if (path.empty() || path.front() != '/') return {};
  std::vector<std::string> segments;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

}  // namespace

NativeClipboardBridge::NativeClipboardBridge(channels::Endpoint& host, QObject* parent)
    : QObject(parent), m_channel(host, "pelvane/clipboard") {
  // One thread runs the jobs one at a time, in the order they were queued, and with no expiry it
  // is kept while idle.
  m_ioQueue.setMaxThreadCount(1);
  m_ioQueue.setExpiryTimeout(-1);
  std::weak_ptr<bool> alive = m_alive;
  m_channel.setMethodCallHandler([this, alive](const MethodCall& call, MethodResult result) {
    if (alive.expired()) return;
    handle(call, std::move(result));
  });
}

NativeClipboardBridge::~NativeClipboardBridge() {
  // The token expires first, so a call that still gets through returns before it touches the
  // bridge.
  m_alive.reset();
  m_channel.setMethodCallHandler({});
  // Work already queued still finishes; its replies go out on the GUI loop without the bridge.
  m_ioQueue.waitForDone();
}

// Bad arguments are answered as a successful call whose value names the error; only an unknown
// method gets a channel-level reply.
void NativeClipboardBridge::handle(const MethodCall& call, MethodResult result) {
  if (call.method == "readClipboardImage") {
    const auto stagingDir = call.arguments.stringAt("stagingDir");
    if (!stagingDir || stagingDir->empty()) return result.success(statusReply("error", "invalid_args"));
    return readClipboardImage(*stagingDir, std::move(result));
  }
  if (call.method == "writeClipboard") {
    const auto path = call.arguments.stringAt("path");
    const auto isText = call.arguments.boolAt("isText");
    if (!path || path->empty() || !isText) return result.success(Value("error:failed"));
    return writeClipboard(*path, *isText, std::move(result));
  }
  result.notImplemented();
}

// Keeps two results: fileUrls counts the local file URLs as listed, paths holds the usable,
// distinct ones. The count includes duplicates and undecodable names, so the caller's limit
// applies to the list as it was offered.
NativeClipboardBridge::UriList NativeClipboardBridge::parseUriList(const QByteArray& uriList) {
  UriList out;
  std::set<std::string> taken;
  for (QByteArray line : uriList.split('\n')) {
    // Trimming also removes the carriage return, as the format ends its lines with CRLF; lines
    // starting with # are comments in it.
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith('#')) continue;
    const QUrl url(QString::fromUtf8(line), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare(QStringLiteral("file"), Qt::CaseInsensitive) != 0) continue;
    const QString host = url.host();
    // A file URL naming another host does not refer to a file on this machine.
    if (!host.isEmpty() && host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) != 0) continue;
    ++out.fileUrls;
    // Decoded to bytes: a path that is not UTF-8 cannot travel as a channel text.
    const QByteArray decoded = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toUtf8());
    const std::string raw = decoded.toStdString();
    // A %00 in the URL decodes to a NUL, which would cut the path short in system calls.
    if (!is_valid_utf8(raw) || raw.find('\0') != std::string::npos) continue;
    std::string path = standardizedPath(raw);
    if (path.empty() || !taken.insert(path).second) continue;
    out.paths.push_back(std::move(path));
  }
  return out;
}

void NativeClipboardBridge::readClipboardImage(const std::string& stagingDir, MethodResult result) {
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
  const QStringList types = data ? data->formats() : QStringList();

  // 1: copied files.
  if (types.contains(kUriListType)) {
    UriList files = parseUriList(data->data(kUriListType));
    if (files.fileUrls > kMaxFileUrls) return result.success(statusReply("too_large", "too_many_files"));
    // A list without a usable path is no final answer; the image types are tried next.
    if (!files.paths.empty()) {
      channels::List paths;
      for (auto& path : files.paths) paths.emplace_back(std::move(path));
      return result.success(Value::map({{"status", "files"}, {"paths", std::move(paths)}}));
    }
  }

  // Hands the bytes to the queue. The inner job does not capture this, so it can finish while the
  // bridge is being destroyed.
  auto stage = [this, stagingDir, result](QByteArray bytes, bool isPng) {
    m_ioQueue.start([bytes = std::move(bytes), stagingDir, result, isPng] {
      set_thread_name("pelvane.clipboard.io");
      const StagingReply reply = isPng ? writeStagedPng(bytes, stagingDir) : transcodeToStagedPng(bytes, stagingDir);
      onMainThread([result, value = reply.toValue()] { result.success(value); });
    });
  };

  // 2-3: PNG. X11 cannot tell a target that will not convert from one that converts to nothing:
  // both count as data that is not an image.
  bool listed = types.contains(kPngType);
  // Remembers that some image type was offered but unusable. It becomes an error only if no later
  // type delivers data.
  bool invalid = false;
  if (listed) {
    QByteArray png = data->data(kPngType);
    if (png.size() > kMaxPngBytes) return result.success(statusReply("too_large", "image_too_large"));
    // Only the signature is tested here on the GUI thread; data without it falls through to JPEG
    // and TIFF.
    if (hasPngSignature(png)) return stage(std::move(png), true);
    invalid = true;
  }
  // 4: JPEG, then TIFF.
  for (const QString& type : kLaterImageTypes) {
    if (!types.contains(type)) continue;
    listed = true;
    QByteArray bytes = data->data(type);
    if (bytes.isEmpty()) {
      invalid = true;
      continue;
    }
    // An oversized image ends the search with an error instead of moving on to the next type.
    if (bytes.size() > kMaxOtherImageBytes) return result.success(statusReply("too_large", "image_too_large"));
    return stage(std::move(bytes), false);
  }
  // 5-6
  if (invalid) return result.success(statusReply("error", "invalid_image"));
  if (listed) return result.success(statusReply("denied", "clipboard_read_denied"));
  result.success(Value::map({{"status", "no_image"}}));
}

// Opens the file once and makes its checks on the descriptor, so they concern the same file that
// is read. A symbolic link as the last path component is refused by O_NOFOLLOW. The outcome holds
// either a payload or a failure text.
NativeClipboardBridge::FileReadOutcome NativeClipboardBridge::readValidatedFile(const std::string& path,
                                                                                std::int64_t maxBytes, bool isText) {
  const FileReadOutcome failed{std::nullopt, "error:failed"};
  const FileReadOutcome tooLarge{std::nullopt, "error:too_large"};
  // Non-blocking: a FIFO at the path must not hold the queue; it fails the regular-file check.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed;
  // Closes the descriptor on each of the return paths below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return failed;
  if (info.st_size > maxBytes) return tooLarge;
  // An empty file is a failure, not an empty payload.
  if (info.st_size <= 0) return failed;

  QByteArray bytes;
  bytes.reserve(info.st_size);
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A signal interrupted the read before any data came; it is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed;
    if (got == 0) break;
    // The file grew after fstat.
    if (bytes.size() + got > maxBytes) return tooLarge;
    bytes.append(chunk, got);
  }
  if (!isText) return {PngPayload{std::move(bytes)}, {}};
  std::string text = bytes.toStdString();
  // Still possible after the size check, if the file was truncated in between.
  if (text.empty() || !is_valid_utf8(text)) return failed;
  return {TextPayload{std::move(text)}, {}};
}

void NativeClipboardBridge::writeClipboard(const std::string& path, bool isText, MethodResult result) {
  m_ioQueue.start([path, isText, result] {
    set_thread_name("pelvane.clipboard.io");
    FileReadOutcome outcome = readValidatedFile(path, isText ? kMaxTextFileBytes : kMaxImageFileBytes, isText);
    onMainThread([outcome = std::move(outcome), result] {
      // Returns before the clipboard is cleared, so a failed read leaves its content as it was.
      if (!outcome.payload) return result.success(Value(outcome.failure));
      // setMimeData takes ownership of this object.
      auto* mime = new QMimeData;
      if (const auto* text = std::get_if<TextPayload>(&*outcome.payload)) {
        mime->setText(QString::fromStdString(text->text));
      } else {
        mime->setData(kPngType, std::get<PngPayload>(*outcome.payload).bytes);
      }
      QClipboard* clipboard = QGuiApplication::clipboard();
      clipboard->clear(QClipboard::Clipboard);
      clipboard->setMimeData(mime, QClipboard::Clipboard);
      // Qt serves the data from now on, until another owner takes the selection.
      result.success(Value(clipboard->ownsClipboard() ? "ok" : "error:failed"));
    });
  });
}

}  // namespace pelvane::host
