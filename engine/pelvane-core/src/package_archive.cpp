/*
 * Packs a package folder into a gzip-compressed GNU tar file and returns the size of the result.
 * create_package_archive checks the package name and runs write_archive, which walks the tree with
 * an explicit stack and hands its entries to ArchiveWriter. libarchive passes the compressed
 * output to sink_write, which gathers it in ArchiveSink and writes it to a partial file. That file
 * gets its final name only after the archive is closed, the sink flushed and the data synced, in
 * that order.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "pelvane/core/package_staging.hpp"
#include "pelvane/core/detail/unique_fd.hpp"

namespace pelvane::core {
namespace {

using detail::UniqueFd;
using K = DirectoryError::Kind;

// Buffered output of the archive writer into the partial file.
struct ArchiveSink {
  // Borrowed: the UniqueFd in write_archive owns the descriptor.
  int fd = -1;
  Bytes buffer;
  // Keeps the errno of a failed write so that archive_failure_errno can still find it once
  // libarchive has returned its own error.
  int error = 0;

  // Loops because write may take only part of the data or be interrupted by a signal. A result of
  // 0 sets no errno, so EIO is used. The buffer is cleared only once all of it is written.
  bool flush() {
    std::size_t done = 0;
    while (done < buffer.size()) {
      ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    buffer.clear();
    return true;
  }
};

// Accepts the full length unless a flush fails. With 10 bytes of room and 25 coming in, 10 are
// copied, the full buffer is flushed, and the other 15 start the next one. A last part that does
// not fill the buffer waits for the flush in write_archive.
la_ssize_t sink_write(struct archive*, void* data, const void* bytes, size_t length) {
  auto* sink = static_cast<ArchiveSink*>(data);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::size_t left = length;
  while (left > 0) {
    std::size_t room = kArchiveBufferBytes - sink->buffer.size();
    std::size_t take = std::min(room, left);
    sink->buffer.insert(sink->buffer.end(), p, p + take);
    p += take;
    left -= take;
    if (sink->buffer.size() == kArchiveBufferBytes && !sink->flush()) return -1;
  }
  return static_cast<la_ssize_t>(length);
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using EntryPtr = std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>;

// The sink's errno names the real cause, so it goes first. The number from libarchive can be zero
// or negative, which is no system errno and becomes EIO.
int archive_failure_errno(struct archive* a, const ArchiveSink& sink) {
  if (sink.error != 0) return sink.error;
  int e = archive_errno(a);
  return e > 0 ? e : EIO;
}

// Sets what folders, links and files have in common; the caller must still add the type and size.
// The mask 07777 keeps the permission, set-id and sticky bits, and the time is cut to whole
// seconds.
EntryPtr header_for(const std::string& name, const struct stat& st) {
  EntryPtr entry(archive_entry_new(), archive_entry_free);
  archive_entry_copy_pathname(entry.get(), name.c_str());
  archive_entry_set_perm(entry.get(), st.st_mode & 07777);
  archive_entry_set_uid(entry.get(), st.st_uid);
  archive_entry_set_gid(entry.get(), st.st_gid);
  archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, 0);
  return entry;
}

class ArchiveWriter {
 public:
  // Owns neither argument, so the archive and the sink must outlive the writer.
  ArchiveWriter(struct archive* a, ArchiveSink& sink) : m_a(a), m_sink(sink) {}

  Result<void, DirectoryError> folder(const std::string& name, const struct stat& st) {
    EntryPtr entry = header_for(name, st);
    archive_entry_set_filetype(entry.get(), AE_IFDIR);
    archive_entry_set_size(entry.get(), 0);
    if (archive_write_header(m_a, entry.get()) != ARCHIVE_OK) return io("write_package_entry");
    return {};
  }

  Result<void, DirectoryError> link(const std::string& name, const struct stat& st, const std::string& target) {
    EntryPtr entry = header_for(name, st);
    archive_entry_set_filetype(entry.get(), AE_IFLNK);
    archive_entry_set_size(entry.get(), 0);
    archive_entry_copy_symlink(entry.get(), target.c_str());
    if (archive_write_header(m_a, entry.get()) != ARCHIVE_OK) return io("write_package_link");
    return {};
  }

  // A tar header states the size before the data, so the bytes read must match st exactly. With
  // 100 expected, reads of 60 and 50 stop at 110 with SourceChanged, and a file that ends at 60
  // fails the same way after the loop.
  Result<void, DirectoryError> file(const std::string& name, const std::filesystem::path& path, const struct stat& st) {
    // The path may have changed since lstat: O_NOFOLLOW refuses a link now in its place, and
    // O_NONBLOCK keeps open from hanging on a FIFO.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return fail(DirectoryError::from_io("open_package_file", errno));
    EntryPtr entry = header_for(name, st);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_size(entry.get(), st.st_size);
    if (archive_write_header(m_a, entry.get()) != ARCHIVE_OK) return io("write_package_entry");
    Bytes buffer(kArchiveBufferBytes);
    std::uint64_t expected = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t done = 0;
    while (true) {
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(DirectoryError::from_io("write_package_entry", errno));
      if (n == 0) break;
      if (done + static_cast<std::uint64_t>(n) > expected) {  // the file grew while it was archived
        return fail(DirectoryError::from_file(FileError::of(FileError::Kind::SourceChanged)));
      }
      if (archive_write_data(m_a, buffer.data(), static_cast<std::size_t>(n)) < 0) {
        return io("write_package_entry");
      }
      done += static_cast<std::uint64_t>(n);
    }
    if (done != expected) return fail(DirectoryError::from_file(FileError::of(FileError::Kind::SourceChanged)));
    return {};
  }

 private:
  Result<void, DirectoryError> io(std::string_view label) {
    return fail(DirectoryError::from_io(label, archive_failure_errno(m_a, m_sink)));
  }
  struct archive* m_a;
  ArchiveSink& m_sink;
};

// size_limit bounds the sum of the file sizes before compression, while the returned value is the
// compressed size on disk.
Result<std::uint64_t, DirectoryError> write_archive(const std::filesystem::path& package,
                                                    const std::filesystem::path& partial,
                                                    const std::filesystem::path& archive, std::uint64_t size_limit,
                                                    const CancelCheck& cancelled) {
  // O_TRUNC empties a partial file left by an earlier run, and 0600 gives a new one access for its
  // user alone.
  UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(DirectoryError::from_io("create_package_archive", errno));
  // Declared before the archive handle so that it is destroyed after it: archive_write_free closes
  // an unfinished archive and may still call sink_write.
  ArchiveSink sink;
  sink.fd = fd.get();
  sink.buffer.reserve(kArchiveBufferBytes);
  ArchivePtr a(archive_write_new(), archive_write_free);
  if (!a || archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1") != ARCHIVE_OK ||
      archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK ||
      archive_write_open(a.get(), &sink, nullptr, sink_write, nullptr) != ARCHIVE_OK) {
    return fail(DirectoryError::from_io("create_package_archive", a ? archive_failure_errno(a.get(), sink) : ENOMEM));
  }
  ArchiveWriter writer(a.get(), sink);

  struct stat root {};
  if (::lstat(package.c_str(), &root) != 0) return fail(DirectoryError::from_io("inspect_package", errno));
  if (!S_ISDIR(root.st_mode)) return fail(DirectoryError::of(K::RootNotDirectory));
  std::string root_name = package.filename().native();
  if (auto r = writer.folder(root_name, root); !r) return fail(r.error());

  struct Pending {
    std::filesystem::path path;
    std::string name;
    std::size_t depth;
  };
  std::vector<Pending> stack{{package, root_name, 0}};
  // Starts at 1 because the root folder's header is already written.
  std::uint64_t count = 1;
  std::uint64_t total = 0;
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    auto children = read_manifest_directory(folder.path);
    if (!children) return fail(children.error());
    for (const auto& child : *children) {
      // Asked once per child, so a file being copied is finished before a cancel takes effect.
      if (cancelled && cancelled()) return fail(DirectoryError::of(K::Cancelled));
      if (++count > kMaxManifestEntries) return fail(DirectoryError::of(K::TooManyEntries, kMaxManifestEntries));
      std::string name = folder.name + "/" + child.name;
      struct stat st {};
      if (::lstat(child.path.c_str(), &st) != 0) return fail(DirectoryError::from_io("inspect_package_entry", errno));
      if (S_ISDIR(st.st_mode)) {
        if (folder.depth + 1 > kMaxManifestDepth) return fail(DirectoryError::of(K::TooDeep, kMaxManifestDepth));
        if (auto r = writer.folder(name, st); !r) return fail(r.error());
        // The folder's header is already written, so it comes before its contents. Its children
        // are read later, the last pushed folder first.
        stack.push_back({child.path, name, folder.depth + 1});
      } else if (S_ISREG(st.st_mode)) {
        std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        // The first test catches 64-bit wraparound. With a limit of 100 and 70 already counted, a
        // file of 30 passes and one of 31 fails.
        if (total + size < total || total + size > size_limit) return fail(DirectoryError::of(K::SelectionTotalTooLarge));
        total += size;
        if (auto r = writer.file(name, child.path, st); !r) return fail(r.error());
      } else if (S_ISLNK(st.st_mode)) {
        // One byte more than allowed, because readlink cuts a long target without an error: a
        // result of kMaxLinkTargetBytes + 1 bytes shows that the target is too long.
        std::string target(kMaxLinkTargetBytes + 1, '\0');
        ssize_t n = ::readlink(child.path.c_str(), target.data(), target.size());
        if (n < 0) return fail(DirectoryError::from_io("read_package_link", errno));
        target.resize(static_cast<std::size_t>(n));
        if (target.empty() || target.size() > kMaxLinkTargetBytes || !is_valid_utf8(target)) {
          return fail(DirectoryError::of(K::LinkTargetInvalid));
        }
        if (auto r = writer.link(name, st, target); !r) return fail(r.error());
      } else {
        return fail(DirectoryError::of(K::SpecialSource));
      }
    }
  }
  // Closing sends the end of the tar and gzip streams through sink_write, so the sink has to be
  // flushed after it, not before.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return fail(DirectoryError::from_io("finish_package_archive", archive_failure_errno(a.get(), sink)));
  }
  if (!sink.flush()) return fail(DirectoryError::from_io("flush_package_archive", sink.error));
  // Synced before the rename, so the final name is not given to a file whose data has yet to reach
  // the disk.
  if (::fsync(fd.get()) != 0) return fail(DirectoryError::from_io("sync_package_archive", errno));
  fd.reset();
  if (::rename(partial.c_str(), archive.c_str()) != 0) {
    return fail(DirectoryError::from_io("rename_package_archive", errno));
  }
  struct stat done {};
  if (::stat(archive.c_str(), &done) != 0) return fail(DirectoryError::from_io("inspect_package_archive", errno));
  return static_cast<std::uint64_t>(done.st_size);
}

}  // namespace

// Lies in the same folder as the archive, because rename cannot move a file to another filesystem.
std::filesystem::path partial_archive_path(const std::filesystem::path& archive) {
  return std::filesystem::path(archive.native() + ".partial");
}

Result<std::uint64_t, DirectoryError> create_package_archive(const std::filesystem::path& package,
                                                             const std::filesystem::path& archive,
                                                             std::uint64_t size_limit, const CancelCheck& cancelled) {
  // Checks the package's own name only; read_manifest_directory does the same for the names below
  // it.
  if (!is_valid_utf8(package.filename().native())) return fail(DirectoryError::of(K::NonUtf8Path));
  std::filesystem::path partial = partial_archive_path(archive);
  auto result = write_archive(package, partial, archive, size_limit, cancelled);
  if (!result) ::unlink(partial.c_str());  // a failed archive never stays, not even partly
  return result;
}

}  // namespace pelvane::core
