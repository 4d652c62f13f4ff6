/*
 * Unpacks a zip package into a staging folder and stops at the first entry whose path, type, mode
 * or size breaks the rules. extract_package switches the thread to a UTF-8 locale and the process
 * into staging, then passes each header through admit, which relies on safe_entry_path and
 * rewrites the permissions, before libarchive writes the entry. Working directory and umask belong
 * to the whole process, so other threads must not depend on them meanwhile. A refusal can leave
 * entries already written; removing staging is left to the caller.
 */
#include "install/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "lib/files.hpp"
#include "lib/text.hpp"

namespace pelvane::updater::install {

namespace fs = std::filesystem;

namespace {

// The PERM flag applies the modes chosen by admit as they are, without the umask.
constexpr int kSecureFlags = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                             ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE |
                             ARCHIVE_EXTRACT_PERM;

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Runs the extraction from inside staging, so the entries' relative paths land there, with
// the mask that gives implicitly created folders 0755. Both are put back afterwards.
class InsideFolder {
 public:
  explicit InsideFolder(const fs::path& folder)
      : m_previous(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), m_mask(::umask(022)) {
    Fd target(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Without a descriptor for the old folder there would be no way back, so the move is not made.
    m_entered = m_previous && target && ::fchdir(target.get()) == 0;
  }
  ~InsideFolder() {
    // The folder is restored only if it was changed; the mask was changed in every case.
    if (m_entered) (void)::fchdir(m_previous.get());
    ::umask(m_mask);
  }
  bool entered() const { return m_entered; }

 private:
  Fd m_previous;
  mode_t m_mask;
  bool m_entered = false;
};

// libarchive converts a name flagged as UTF-8 into the character set of the locale, which in
// the C locale fails for every name beyond ASCII. Extraction runs under a UTF-8 locale on this
// thread, so every name arrives as the UTF-8 bytes that the seal lists, whatever the process
// locale is; unflagged names pass through as they are.
class Utf8Names {
 public:
  Utf8Names() : m_locale(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
    if (m_locale != locale_t{}) m_previous = ::uselocale(m_locale);
  }
  ~Utf8Names() {
    // The thread must leave the locale before it is freed.
    if (m_locale == locale_t{}) return;
    ::uselocale(m_previous);
    ::freelocale(m_locale);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;
  bool active() const { return m_locale != locale_t{}; }

 private:
  locale_t m_locale;
  locale_t m_previous{};
};

// Checks one entry and sets the permissions it is written with.
bool admit(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  // A hard link names another file by path, so it is refused whatever its own name is.
  if (raw == nullptr || archive_entry_hardlink(entry) != nullptr) return false;
  const std::string_view path = raw;
  const mode_t mode = archive_entry_mode(entry);
  if (mode & (S_ISUID | S_ISGID | S_ISVTX)) return false;
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      if (!safe_entry_path(path, true)) return false;
      archive_entry_set_perm(entry, 0755);
      return true;
    case AE_IFREG:
      if (!safe_entry_path(path, false)) return false;
      // Only the owner's execute bit survives: 0700 becomes 0755, and 0660 becomes 0644.
      archive_entry_set_perm(entry, (mode & S_IXUSR) ? 0755 : 0644);
      return true;
    case AE_IFLNK: {
      if (!safe_entry_path(path, false)) return false;
      const char* target = archive_entry_symlink(entry);
      // The slashes count the folders above the link, where its relative target starts: app/lib/x
      // has depth 2.
      const auto depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
      return target != nullptr && clean_name(target) && target_stays_inside(target, depth);
    }
    default:
      return false;
  }
}

}  // namespace

bool safe_entry_path(std::string_view path, bool folder) {
  // Only one trailing slash is dropped, so "app//" still fails on an empty part.
  if (folder && path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path.front() == '/' || !clean_name(path)) return false;
  // The package's top level holds the bundle folder itself.
  for (std::size_t parts = 1; parts <= kMaxBundleDepth + 1; ++parts) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    // The last part has passed, so the path is accepted. For app/bin/x this is the third round; a
    // path with more than kMaxBundleDepth + 1 parts runs out of rounds and is refused.
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
  return false;
}

UpdateResult<void> extract_package(const fs::path& package, const fs::path& staging,
                                   const ExtractLimits& limits) {
  const auto refused = [] { return failure(UpdateCode::Digest); };
  const Utf8Names utf8;
  if (!utf8.active()) return io_failure();
  // Opened before the change of folder, so a relative package path still resolves from the
  // caller's directory. O_NONBLOCK keeps the open from hanging on a FIFO.
  Fd fd(::open(package.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return refused();
  // Declared after fd, so the reader is freed before its descriptor closes.
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out || archive_read_support_format_zip(in.get()) != ARCHIVE_OK ||
      archive_read_open_fd(in.get(), fd.get(), 1 << 16) != ARCHIVE_OK ||
      archive_write_disk_set_options(out.get(), kSecureFlags) != ARCHIVE_OK) {
    return refused();
  }

  InsideFolder inside(staging);
  if (!inside.entered()) return refused();
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int header = archive_read_next_header(in.get(), &entry);
    if (header == ARCHIVE_EOF) break;
    if (header != ARCHIVE_OK || ++entries > limits.entries || !admit(entry)) return refused();
    // Since bytes never exceeds the limit, the subtraction can't wrap, whereas adding the sizes
    // could overflow. With a limit of 100 and 70 written, a declared size of 31 is refused.
    if (archive_entry_size_is_set(entry) &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.bytes - bytes) {
      return refused();
    }
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return refused();
    if (archive_entry_filetype(entry) == AE_IFREG) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int status = ARCHIVE_OK;
      while ((status = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        // The declared size may be absent or wrong, so the total grows by the data actually read,
        // checked before each block is written.
        if (size > limits.bytes - bytes) return refused();
        bytes += size;
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) return refused();
      }
      // Anything but a clean end of data, such as a truncated entry, refuses the package.
      if (status != ARCHIVE_EOF) return refused();
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return refused();
  }
  // Closing can still apply postponed folder permissions, so it happens while staging is the
  // working directory, and its failure counts.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return refused();
  return {};
}

}  // namespace pelvane::updater::install
