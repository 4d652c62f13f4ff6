/*
 * Prepares the bundles, keys, zip packages and child processes that the tests work on, and reads
 * results back in a form that is easy to compare. Bundles are laid out through write_file and then
 * signed if a seal is wanted; zip_folder turns a folder into entries that write_zip stores through
 * libarchive. Many setup failures abort the whole test program, since no test could go on from
 * them. Only the clock and the child process keep state in memory, while the other helpers work on
 * disk or on their arguments.
 */
#include "test_support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "lib/package_digest.hpp"
#include "pelvane/base/blake3.hpp"
#include "pelvane/pkcs8/ed25519.hpp"
#include "platform/seal.hpp"

namespace pelvane::updater::testing {

std::string read_file(const fs::path& path) {
  // A file that cannot be opened gives an empty string and no error, so a missing file and an
  // empty one look the same to the caller.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view content, mode_t mode) {
  fs::create_directories(path.parent_path());
  {
    // The inner block closes the stream, so the content is written out before the mode is set and
    // before anyone runs the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Set explicitly because the umask limits the mode of a new file and an existing file keeps its
  // old one. Rewriting an executable without passing a mode therefore drops its execute bits.
  if (::chmod(path.c_str(), mode) != 0) std::abort();
}

std::vector<std::string> log_messages(const fs::path& work) {
  std::vector<std::string> out;
  std::istringstream lines(read_file(work / "apply.log"));
  // Cuts up to and including the first space. In a line without one, find gives npos, adding 1
  // wraps to 0 and the whole line is kept.
  for (std::string line; std::getline(lines, line);) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

std::string new_key_document() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) std::abort();
  EVP_PKEY_CTX_free(ctx);
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> pub{};
  // OpenSSL reads each length as the room in the buffer and overwrites it with the bytes written,
  // so it must start at the full size.
  std::size_t seed_length = seed.size();
  std::size_t pub_length = pub.size();
  EVP_PKEY_get_raw_private_key(key, seed.data(), &seed_length);
  EVP_PKEY_get_raw_public_key(key, pub.data(), &pub_length);
  EVP_PKEY_free(key);
  const auto document = pkcs8::encode_ed25519_v2(seed, pub);
  return std::string(document.begin(), document.end());
}

SigningKey new_key() { return *SigningKey::from_pkcs8(as_bytes(new_key_document())); }

void make_bundle(const fs::path& bundle, std::uint64_t build, const std::string& script_body,
                 const std::string& identifier, const std::string& executable) {
  fs::create_directories(bundle);
  // Build 41 gives version=41 and short_version=1.41.
  write_file(bundle / "bundle-info", "identifier=" + identifier + "\nversion=" + std::to_string(build) +
                                         "\nshort_version=1." + std::to_string(build) +
                                         "\nexecutable=" + executable + "\n");
  write_file(bundle / "bin" / executable, "#!/bin/sh\n" + script_body + "\n", 0755);
  write_file(bundle / "lib/libpelvane_ffi.so", "library of build " + std::to_string(build));
  // The target is a bare name, so the link still works after the bundle is moved or packed.
  // Creating it throws if the name exists, so make_bundle needs a folder without an earlier
  // bundle.
  fs::create_symlink("libpelvane_ffi.so", bundle / "lib/libpelvane_ffi.so.1");
  write_file(bundle / "share/pelvane/data.txt", std::string(3000, 'd'));
}

void make_sealed_bundle(const fs::path& bundle, std::uint64_t build, const SigningKey& key,
                        const std::string& script_body) {
  make_bundle(bundle, build, script_body);
  if (!platform::sign_bundle(bundle, key)) std::abort();
}

void write_zip(const fs::path& zip, const std::vector<ZipEntry>& entries) {
  fs::create_directories(zip.parent_path());
  archive* out = archive_write_new();
  archive_write_set_format_zip(out);
  if (archive_write_open_filename(out, zip.c_str()) != ARCHIVE_OK) std::abort();
  // Entries go out in the order given, with repeated or odd paths kept, so tests can build
  // packages that a normal tool would not.
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    if (e.type == ZipEntry::Folder) {
      archive_entry_set_mode(entry, AE_IFDIR | e.mode);
    } else if (e.type == ZipEntry::Link) {
      // Links always get mode 0777; the entry's own mode is ignored.
      archive_entry_set_mode(entry, AE_IFLNK | 0777);
      archive_entry_set_symlink(entry, e.content.c_str());
    } else {
      archive_entry_set_mode(entry, AE_IFREG | e.mode);
      // The size belongs to the header, so it has to be set before the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    if (archive_write_header(out, entry) != ARCHIVE_OK) std::abort();
    if (e.type == ZipEntry::File && !e.content.empty())
      archive_write_data(out, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, without which the archive is incomplete.
  archive_write_close(out);
  archive_write_free(out);
}

void zip_folder(const fs::path& zip, const fs::path& folder) {
  std::vector<ZipEntry> entries;
  // Names are taken relative to the parent, so packing /t/Pelvane stores /t/Pelvane/bin as
  // "Pelvane/bin/".
  const fs::path base = folder.parent_path();
  entries.push_back({ZipEntry::Folder, folder.filename().string() + "/", "", 0755});
  std::vector<fs::path> paths;
  for (const auto& item : fs::recursive_directory_iterator(folder)) paths.push_back(item.path());
  // Directory iteration has no fixed order. Sorting makes the package repeatable and puts each
  // folder before its contents.
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    // lstat describes a link itself; stat would follow it and pack the target's type and mode.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    const std::string name = path.lexically_relative(base).string();
    if (S_ISDIR(st.st_mode)) {
      entries.push_back({ZipEntry::Folder, name + "/", "", st.st_mode & 07777});
    } else if (S_ISLNK(st.st_mode)) {
      entries.push_back({ZipEntry::Link, name, fs::read_symlink(path).string(), 0777});
    } else {
      entries.push_back({ZipEntry::File, name, read_file(path), st.st_mode & 07777});
    }
  }
  write_zip(zip, entries);
}

std::string tree_listing(const fs::path& root) {
  std::vector<std::string> lines;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(item.path().c_str(), &st);
    std::ostringstream line;
    // The mask keeps the file type along with the permission bits, so a regular file with mode
    // 0644 prints as 100644. The stream returns to decimal for the size.
    line << item.path().lexically_relative(root).string() << " " << std::oct << (st.st_mode & 0177777)
         << std::dec;
    if (S_ISREG(st.st_mode)) {
      const std::string content = read_file(item.path());
      line << " " << content.size() << " " << lower_hex(blake3(as_bytes(content)));
    } else if (S_ISLNK(st.st_mode)) {
      line << " -> " << fs::read_symlink(item.path()).string();
    }
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

void FakeClock::sleep(std::chrono::milliseconds duration) {
  m_now += duration;
  // Due hooks run in the order they were added, not by time, and they see the time after the whole
  // sleep: one set for 100 ms reads 150 after a single sleep of 150. Each is emptied before it is
  // called, so it runs once even if it sleeps itself. A hook must not call at(), which could
  // reallocate the list during this loop.
  for (auto& [when, hook] : m_hooks) {
    if (hook && when <= m_now) std::exchange(hook, nullptr)();
  }
}

void FakeClock::at(std::chrono::milliseconds elapsed, std::function<void()> hook) {
  // Counted from the clock's start, not from now. A time already past runs at the next sleep.
  m_hooks.emplace_back(m_start + elapsed, std::move(hook));
}

std::chrono::milliseconds FakeClock::elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(m_now - m_start);
}

RunningProcess::RunningProcess() {
  // The child becomes a ten-minute sleep, so it ends by itself even if stop() is never reached. If
  // exec fails, _exit leaves without running the exit handlers copied from the parent.
  m_pid = ::fork();
  if (m_pid == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

RunningProcess::~RunningProcess() { stop(); }

void RunningProcess::stop() {
  // Covers a failed fork and a repeated call. It also keeps 0 and -1 away from kill, where they
  // mean a whole process group or every process that may be signalled.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, nullptr, 0);
  // Once reaped, the number may be given to another process, so it is forgotten and the
  // destructor's call does nothing.
  m_pid = -1;
}

}  // namespace pelvane::updater::testing
