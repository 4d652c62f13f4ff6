#pragma once
// The host side of the channel "pelvane/clipboard" on the CLIPBOARD selection:
// "readClipboardImage" answers copied files' paths or stages a copied image as a PNG file in the
// folder the UI names; "writeClipboard" puts a file's text or PNG bytes on the clipboard.
//
// Clipboard access, the handler and every reply run on the GUI thread. File reading, staging
// and transcoding run on the one worker thread "pelvane.clipboard.io", in call order; their
// replies are posted back to the GUI thread and do not need the bridge to still exist.
// No failure is a channel error: every outcome is an ordinary reply.
//
// X11 cannot tell a type whose conversion fails from one that converts to nothing: both count
// as data that is not an image ("invalid_image"). On Wayland many compositors hand clipboard
// data only to the focused window; an unfocused one sees no types and answers "no_image".

#include <QByteArray>
#include <QObject>
#include <QThreadPool>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <pelvane/channels/messenger.hpp>

namespace pelvane::host {

class NativeClipboardBridge : public QObject {
  Q_OBJECT
 public:
  static constexpr int kMaxFileUrls = 1000;
  static constexpr std::int64_t kMaxPngBytes = 33'554'432;         // 32 MiB
  static constexpr std::int64_t kMaxOtherImageBytes = 268'435'456;  // 256 MiB, JPEG and TIFF
  static constexpr std::int64_t kMaxTextFileBytes = 1'048'576;      // 1 MiB
  static constexpr std::int64_t kMaxImageFileBytes = 33'554'432;    // 32 MiB
  static constexpr std::size_t kReadChunk = 65'536;

  explicit NativeClipboardBridge(channels::Endpoint& host, QObject* parent = nullptr);
  ~NativeClipboardBridge() override;

  void handle(const channels::MethodCall& call, channels::MethodResult result);

  // What "writeClipboard" puts on the clipboard.
  struct TextPayload {
    std::string text;
  };
  struct PngPayload {
    QByteArray bytes;
  };
  using WritePayload = std::variant<TextPayload, PngPayload>;
  // A payload, or the reply text "error:failed" / "error:too_large".
  struct FileReadOutcome {
    std::optional<WritePayload> payload;
    std::string failure;
  };
  // Reads a regular file (no final symlink, never blocking on a FIFO) of 1 to maxBytes bytes;
  // text must be UTF-8. Any thread; the bridge runs it on its worker.
  static FileReadOutcome readValidatedFile(const std::string& path, std::int64_t maxBytes, bool isText);

  // The paths of a text/uri-list: "#" lines skipped, file: URLs with an empty or "localhost"
  // host, percent-decoded, dot segments resolved, first occurrence kept. fileUrls counts every
  // file URL before duplicates go, for the limit.
  struct UriList {
    int fileUrls = 0;
    std::vector<std::string> paths;
  };
  static UriList parseUriList(const QByteArray& uriList);

 private:
  void readClipboardImage(const std::string& stagingDir, channels::MethodResult result);
  void writeClipboard(const std::string& path, bool isText, channels::MethodResult result);

  channels::MethodChannel m_channel;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  // "pelvane.clipboard.io": one thread, so the background work keeps call order.
  QThreadPool m_ioQueue;
};

}  // namespace pelvane::host
