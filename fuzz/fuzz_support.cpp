/*
 * Gives fuzz targets files on disk and a fixed key document. The scratch folder is made on the
 * first call and shared by later ones in the process. Failing to make it, or to open or write a
 * file, aborts through violated, while cleanup ignores errors.
 */
#include "fuzz_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace pelvane::fuzz {

namespace {

std::filesystem::path make_scratch() {
  std::string pattern = (std::filesystem::temp_directory_path() / ("pelvane-fuzz-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) violated("a scratch folder can be made");
  return pattern;
}

struct Scratch {
  std::filesystem::path path = make_scratch();
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& scratch_folder() {
  static Scratch scratch;
  return scratch.path;
}

void write_file(const std::filesystem::path& path, ByteView data, unsigned mode) {
  // The 0600 counts only when the file is created, and the umask can narrow it; fchmod after the
  // writes sets the requested mode on new and existing files.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) violated("the scratch file can be written");
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) violated("the scratch file can be written");
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

void empty_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

Bytes ed25519_v1_document(std::uint8_t first_seed_byte) {
  Bytes document = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  // The cast wraps: 0xf0 gives 0xf0 to 0xff, then 0x00 to 0x0f.
  for (std::uint8_t i = 0; i < 32; ++i) document.push_back(static_cast<std::uint8_t>(first_seed_byte + i));
  return document;
}

}  // namespace pelvane::fuzz
