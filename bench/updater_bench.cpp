// Installer benchmarks, each beside the plain operation it adds to (read the ratio of the
// pair from one run):
//   digest of a 1 GiB package            against a plain read through one 1 MiB buffer;
//   seal verification, 5,000 files/256 MiB against plain reads of the same files;
//   extraction of a 256 MiB ZIP           against libarchive writing it without our checks.

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "install/extract.hpp"
#include "lib/package_digest.hpp"
#include "lib/signing.hpp"
#include "pelvane/pkcs8/ed25519.hpp"
#include "pelvane/testing/temp_dir.hpp"
#include "platform/seal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelvane;
using namespace pelvane::updater;

// Measures three installer steps, each paired with a baseline that handles the same data and
// reports the same byte count, so the two rates can be compared directly. The inputs are built on
// first use in one scratch folder and kept in function-local statics, so both benchmarks of a pair
// work on the same files. Their content comes from a seeded generator and is the same in each run.
// Input that cannot be written or signed aborts the process, while a refused seal or extraction
// marks its benchmark as failed.
constexpr std::size_t kPackageBytes = 1u << 30;
constexpr int kSealFiles = 5000;
// The division rounds down: 268,435,456 / 5,000 gives 53,687 bytes a file, or 268,435,000 in
// total, 456 short of 256 MiB. The byte counts below multiply the rounded size, so they match what
// is on disk.
constexpr std::size_t kSealFileBytes = (256u << 20) / kSealFiles;
constexpr int kZipFiles = 1024;
constexpr std::size_t kZipFileBytes = (256u << 20) / kZipFiles;

// One scratch folder for the whole run, removed at exit.
const fs::path& scratch() {
  static const pelvane::test_support::TempDir folder;
  return folder.path();
}

// A xorshift generator that keeps the low byte of each state. A zero state would stay zero for
// good, so seed | 1 rules it out; it also makes seeds 2 and 3 both start at 3 and give the same
// bytes.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed | 1;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Writes the whole buffer in a single call and treats a short write as fatal. The mode counts only
// when the file is created, and the umask still applies to it.
void write_fd(const fs::path& path, const std::vector<std::uint8_t>& bytes, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

// Reads a file to its end through the buffer; the plain operation of every pair.
void plain_read(const fs::path& path, std::vector<std::uint8_t>& buffer) {
  int fd = ::open(path.c_str(), O_RDONLY);
  while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::ClobberMemory();
  ::close(fd);
}

const fs::path& package() {
  static fs::path path = [] {
    fs::path p = scratch() / "package.bin";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The 64 MiB block is written 16 times to reach 1 GiB. The package size must stay a multiple
    // of the block, or the file would grow past the size the benchmarks report.
    const auto block = pattern(64u << 20, 7);
    for (std::size_t done = 0; done < kPackageBytes; done += block.size()) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    }
    ::close(fd);
    return p;
  }();
  return path;
}

void BM_PackageDigest1GiB(benchmark::State& state) {
  for (auto _ : state) {
    // Opened anew in each iteration so that reading starts at offset 0.
    int fd = ::open(package().c_str(), O_RDONLY);
    benchmark::DoNotOptimize(package_digest(fd).ok());
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kPackageBytes) * state.iterations());
}
// Rates use wall-clock time, so waiting for the disk counts too. The iteration count is fixed at 5
// instead of being chosen by the library.
BENCHMARK(BM_PackageDigest1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PlainRead1GiB(benchmark::State& state) {
  // The buffer's length is also the size of each read, here taken from the digest's own chunk
  // constant.
  std::vector<std::uint8_t> buffer(kDigestChunkBytes);
  for (auto _ : state) plain_read(package(), buffer);
  state.SetBytesProcessed(static_cast<std::int64_t>(kPackageBytes) * state.iterations());
}
BENCHMARK(BM_PlainRead1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The list holds the files written before signing, so whatever signing adds under the root is not
// in it.
struct SealedBundle {
  fs::path root;
  std::vector<fs::path> files;
};

// Builds the bundle once and signs it last, after the files it is to cover are in place. Nothing
// may change under the root afterwards, as both benchmarks share it.
const SealedBundle& sealed_bundle() {
  static SealedBundle bundle = [] {
    SealedBundle b{scratch() / "Pelvane", {}};
    fs::create_directories(b.root / "bin");
    // The executable named here is the file created as bin/pelvane below.
    const std::string info = "identifier=com.example.pelvane\nversion=1\nexecutable=pelvane\n";
    write_fd(b.root / "bundle-info", std::vector<std::uint8_t>(info.begin(), info.end()));
    write_fd(b.root / "bin/pelvane", pattern(100, 1), 0755);
    b.files.push_back(b.root / "bundle-info");
    b.files.push_back(b.root / "bin/pelvane");
    for (int i = 0; i < kSealFiles; ++i) {
      // Puts 100 files in each folder, from d0 to d49: file 4999 becomes share/d49/f4999.
      const fs::path folder = b.root / "share" / ("d" + std::to_string(i / 100));
      fs::create_directories(folder);
      b.files.push_back(folder / ("f" + std::to_string(i)));
      write_fd(b.files.back(), pattern(kSealFileBytes, static_cast<std::uint32_t>(i)));
    }
    std::array<std::uint8_t, 32> seed{};
    // A constant seed gives the same key pair in each run.
    seed.fill(3);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
    std::array<std::uint8_t, 32> pub{};
    std::size_t length = pub.size();
    // The PKCS#8 document takes the public key beside the seed, so it is derived here. The length
    // goes in as the buffer's size and comes back as the bytes written.
    EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length);
    const auto document = pkcs8::encode_ed25519_v2(seed, pub);
    if (!platform::sign_bundle(b.root, *SigningKey::from_pkcs8(document))) std::abort();
    return b;
  }();
  return bundle;
}

void BM_VerifySeal5000Files(benchmark::State& state) {
  // Fetched before the loop, so building and signing the bundle stay out of the timing.
  const SealedBundle& bundle = sealed_bundle();
  for (auto _ : state) {
    if (!platform::verify_platform_signature(bundle.root, std::nullopt)) state.SkipWithError("refused");
  }
  // Counts the 5,000 equal files only; bundle-info and bin/pelvane are left out here and in the
  // plain read alike.
  state.SetBytesProcessed(static_cast<std::int64_t>(kSealFiles * kSealFileBytes) * state.iterations());
}
BENCHMARK(BM_VerifySeal5000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PlainRead5000Files(benchmark::State& state) {
  const SealedBundle& bundle = sealed_bundle();
  std::vector<std::uint8_t> buffer(kDigestChunkBytes);
  for (auto _ : state) {
    for (const auto& file : bundle.files) plain_read(file, buffer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kSealFiles * kSealFileBytes) * state.iterations());
}
BENCHMARK(BM_PlainRead5000Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 1,024 stored files of 256 KiB in 16 folders under one bundle folder.
const fs::path& zip_package() {
  static fs::path path = [] {
    fs::path p = scratch() / "update.zip";
    archive* out = archive_write_new();
    archive_write_set_format_zip(out);
    // Entries are stored uncompressed, so no time goes into inflating them in either extraction.
    archive_write_set_options(out, "zip:compression=store");
    if (archive_write_open_filename(out, p.c_str()) != ARCHIVE_OK) std::abort();
    for (int i = 0; i < kZipFiles; ++i) {
      const auto content = pattern(kZipFileBytes, static_cast<std::uint32_t>(i));
      // Spreads the files over the folders by remainder, 64 to each: file 17 becomes
      // Pelvane/d1/f17.
      const std::string name = "Pelvane/d" + std::to_string(i % 16) + "/f" + std::to_string(i);
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, name.c_str());
      archive_entry_set_mode(entry, AE_IFREG | 0644);
      // The size has to be set before the header is written, because the header records it.
      archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
      archive_write_header(out, entry);
      archive_write_data(out, content.data(), content.size());
      archive_entry_free(entry);
    }
    // Closing writes the ZIP's central directory, which lists the entries.
    archive_write_close(out);
    archive_write_free(out);
    return p;
  }();
  return path;
}

// A fresh, empty target folder; the previous one is removed outside the timing.
fs::path fresh_target(benchmark::State& state) {
  // Called from inside the timed loop, so the clock is stopped for the cleanup and must be started
  // again before returning.
  state.PauseTiming();
  const fs::path target = scratch() / "target";
  fs::remove_all(target);
  fs::create_directory(target);
  state.ResumeTiming();
  return target;
}

void BM_ExtractChecked256MiB(benchmark::State& state) {
  // Called once for its side effect: the archive is built here and not in the first timed
  // iteration.
  zip_package();
  for (auto _ : state) {
    const fs::path target = fresh_target(state);
    if (!install::extract_package(zip_package(), target)) state.SkipWithError("refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kZipFiles * kZipFileBytes) * state.iterations());
}
BENCHMARK(BM_ExtractChecked256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ExtractPlainLibarchive256MiB(benchmark::State& state) {
  zip_package();
  for (auto _ : state) {
    const fs::path target = fresh_target(state);
    archive* in = archive_read_new();
    archive_read_support_format_zip(in);
    // No options are set on the disk writer, so just its default work is timed.
    archive* out = archive_write_disk_new();
    archive_read_open_filename(in, zip_package().c_str(), 1 << 16);
    archive_entry* entry = nullptr;
    while (archive_read_next_header(in, &entry) == ARCHIVE_OK) {
      // Names in the archive are relative, so each is placed under the target; the disk writer
      // creates missing parent folders itself.
      archive_entry_set_pathname(entry, (target / archive_entry_pathname(entry)).c_str());
      archive_write_header(out, entry);
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      // Each block points into libarchive's own memory and lasts until the next read, so it is
      // written out at once, at the offset that came with it.
      while (archive_read_data_block(in, &block, &size, &offset) == ARCHIVE_OK) {
        archive_write_data_block(out, block, size, offset);
      }
      archive_write_finish_entry(out);
    }
    archive_write_close(out);
    archive_write_free(out);
    archive_read_free(in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kZipFiles * kZipFileBytes) * state.iterations());
}
BENCHMARK(BM_ExtractPlainLibarchive256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
