// Staged PNG files against the plain operations in the same run:
//  - writeStagedPng of 32 MiB against write + fsync of the same bytes to a new file;
//  - transcoding a 64-megapixel JPEG with orientation 6 against QImageReader decoding it alone,
//    each also run once in a child process whose peak RSS is reported (peak_rss_MiB, and
//    added_MiB over the child's RSS at the fork).
//   build/bin/pelvane-bench-staging --benchmark_min_time=1
// The staging folder is $PELVANE_BENCH_DIR (default: the system temp folder).

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "staged_png.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelvane::host;

fs::path scratchRoot() {
  const char* chosen = std::getenv("PELVANE_BENCH_DIR");
  std::string pattern = ((chosen ? fs::path(chosen) : fs::temp_directory_path()) / "pelvane-bench-staging-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

struct Scratch {
  Scratch() : root(scratchRoot()) {}
  ~Scratch() { fs::remove_all(root); }
  void empty() {
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
  }
  fs::path root;
};

QByteArray pngOf32MiB() {
  QByteArray bytes(33'554'432, '\0');
  for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
  std::memcpy(bytes.data(), kPngSignature.data(), kPngSignature.size());
  return bytes;
}

void BM_writeStagedPng32MiB(benchmark::State& state) {
  Scratch scratch;
  const QByteArray png = pngOf32MiB();
  for (auto _ : state) {
    const StagingReply reply = writeStagedPng(png, scratch.root.string());
    if (!reply.ok()) state.SkipWithError("staging failed");
    state.PauseTiming();
    scratch.empty();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * png.size());
}
BENCHMARK(BM_writeStagedPng32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_writeFsync32MiB(benchmark::State& state) {
  Scratch scratch;
  const QByteArray png = pngOf32MiB();
  const std::string path = (scratch.root / "plain.png").string();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, png.data(), png.size()) != png.size() || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
    state.PauseTiming();
    scratch.empty();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * png.size());
}
BENCHMARK(BM_writeFsync32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// 8000 x 8000 = 64,000,000 pixels: smooth colour, as a photo's sky or a screenshot's
// background is, so that the PNG stays under 32 MiB; EXIF orientation 6 after the JFIF header.
const QByteArray& jpeg64MP() {
  static const QByteArray bytes = [] {
    QImage image(8000, 8000, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) line[x] = qRgb(x / 32, y / 32, (x + y) / 64);
    }
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    writer.write(image);
    // APP1 "Exif", one IFD entry: Orientation = 6.
    const QByteArray exif("\xFF\xE1\x00\x22"
                          "Exif\x00\x00"
                          "II*\x00\x08\x00\x00\x00"
                          "\x01\x00"
                          "\x12\x01\x03\x00\x01\x00\x00\x00\x06\x00\x00\x00"
                          "\x00\x00\x00\x00",
                          36);
    const qsizetype after = 4 + ((static_cast<unsigned char>(out[4]) << 8) | static_cast<unsigned char>(out[5]));
    return out.left(after) + exif + out.mid(after);
  }();
  return bytes;
}

// Runs work once in a child; its peak RSS and the growth over its RSS at the fork, in MiB.
std::pair<double, double> childPeak(const std::function<void()>& work) {
  long startPages = 0;
  if (std::ifstream statm("/proc/self/statm"); statm) statm >> startPages >> startPages;
  const double startMiB = startPages * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
  const pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const double peakMiB = usage.ru_maxrss / 1024.0;
  return {peakMiB, peakMiB - startMiB};
}

void BM_transcode64MPOrientation6(benchmark::State& state) {
  setImageAllocationLimit();
  Scratch scratch;
  const QByteArray& jpeg = jpeg64MP();
  std::int64_t size = 0;
  for (auto _ : state) {
    const StagingReply reply = transcodeToStagedPng(jpeg, scratch.root.string());
    if (!reply.ok()) state.SkipWithError(("transcoding failed: " + reply.code).c_str());
    size = reply.size;
    state.PauseTiming();
    scratch.empty();
    state.ResumeTiming();
  }
  const auto [peak, added] = childPeak([&] { (void)transcodeToStagedPng(jpeg, scratch.root.string()); });
  state.counters["png_MiB"] = size / 1048576.0;
  state.counters["jpeg_MiB"] = jpeg.size() / 1048576.0;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["added_MiB"] = added;
}
BENCHMARK(BM_transcode64MPOrientation6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_decode64MP(benchmark::State& state) {
  setImageAllocationLimit();
  const QByteArray& jpeg = jpeg64MP();
  auto decode = [&] {
    QByteArray bytes = jpeg;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    QImage image;
    return reader.read(&image) && !image.isNull();
  };
  for (auto _ : state) {
    if (!decode()) state.SkipWithError("decoding failed");
  }
  const auto [peak, added] = childPeak([&] { (void)decode(); });
  state.counters["peak_rss_MiB"] = peak;
  state.counters["added_MiB"] = added;
}
BENCHMARK(BM_decode64MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
