// Staged PNG files on a real folder: names, exclusive writing, failures that leave nothing
// behind, orientation, pixel limits and the encoded-size limit.

#include <sys/stat.h>

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <pelvane/testing/temp_dir.hpp>

#include "image_fixtures.hpp"
#include "staged_png.hpp"

namespace pelvane::host {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Feeds image bytes made in memory to the staging functions, then checks both the reply they give
// and what is left on disk. Most tests follow one path: build PNG, JPEG, TIFF or BMP data, pass it
// to writeStagedPng or transcodeToStagedPng with a folder under the temporary directory, and
// compare the reply with the folder's listing. The signature check and the orientation table are
// also tested directly, without files. SetUp puts the image allocation limit in place before a
// test body decodes anything. GoogleTest builds a new fixture for each test, so the directory is
// never shared between them.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override { setImageAllocationLimit(); }

  // Every name in the folder; ".partial" leftovers show up here.
  std::vector<std::string> names(const fs::path& folder) const {
    std::vector<std::string> out;
    // directory_iterator throws on a folder that does not exist. An empty result therefore means
    // either that the folder was never made or that nothing is in it.
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    return out;
  }

  static std::string readAll(const std::string& path) {
    // Binary mode and a stream buffer iterator keep every byte, whitespace included. A file that
    // cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir;
};

TEST_F(Staging, WritesIntoMissingFoldersUnderTheNamePattern) {
  const std::string folder = dir.file("a/b/c");
  // 8 signature bytes and 9 of text, 17 in all: it begins like a PNG, but no decoder could read
  // it.
  const QByteArray png = QByteArray(reinterpret_cast<const char*>(kPngSignature.data()), 8) + "truncated";
  const StagingReply reply = writeStagedPng(png, folder);
  ASSERT_TRUE(reply.ok()) << reply.code;
  EXPECT_EQ(reply.path, folder + "/" + reply.displayName);
  EXPECT_EQ(reply.size, png.size());
  static const QRegularExpression pattern(QStringLiteral("^Clipboard-\\d{8}-\\d{6}-\\d{6}-[0-9a-f]{8}\\.png$"));
  EXPECT_TRUE(pattern.match(QString::fromStdString(reply.displayName)).hasMatch()) << reply.displayName;
  // 10 for "Clipboard-", 8, 6 and 6 digits, 8 hex digits, 3 hyphens between them and 4 for ".png"
  // make 45. The length also rules out a trailing newline, which "$" in the pattern would let
  // through.
  EXPECT_EQ(reply.displayName.size(), 45u);
  // Written as given: a truncated PNG is not this operation's business.
  EXPECT_EQ(readAll(reply.path), png.toStdString());
  struct stat info {};
  ASSERT_EQ(::stat(reply.path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(names(folder), std::vector<std::string>{reply.displayName});
  // Maps compare as a whole, so a successful reply must not carry a "code" entry either.
  EXPECT_EQ(reply.toValue(), channels::Value::map({{"status", "ok"},
                                                   {"path", reply.path},
                                                   {"displayName", reply.displayName},
                                                   {"size", std::int64_t{png.size()}}}));
}

TEST_F(Staging, NamesDifferAndTrailingSlashesDoNotDouble) {
  const std::string folder = dir.file("staging") + "//";
  const StagingReply first = writeStagedPng("x", folder);
  const StagingReply second = writeStagedPng("y", folder);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.displayName, second.displayName);
  // The folder was passed with two trailing slashes, yet the path in the reply joins folder and
  // name with a single one.
  EXPECT_EQ(first.path, dir.file("staging") + "/" + first.displayName);
  EXPECT_EQ(names(dir / "staging").size(), 2u);
}

TEST_F(Staging, AFolderThatCannotBeMadeFailsAndLeavesNothing) {
  // The temporary stream closes at the end of the statement, so the file is complete before a row
  // uses it.
  std::ofstream(dir / "file") << "not a folder";
  struct Case {
    const char* name;
    std::string folder;
  };
  // The first two rows need a directory where a regular file stands in the way; the last gives no
  // path at all.
  const Case cases[] = {{"a file", dir.file("file")}, {"under a file", dir.file("file/sub")}, {"empty", ""}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(writeStagedPng("data", row.folder).toValue(),
              channels::Value::map({{"status", "error"}, {"code", "write_failed"}}));
    // The JPEG is valid and small, so the folder is the one thing that can fail here. Both entry
    // points must report it with the same code.
    EXPECT_EQ(transcodeToStagedPng(fixtures::jpeg(QSize(8, 8), 1), row.folder).code, "write_failed");
  }
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"file"});
  EXPECT_EQ(readAll(dir.file("file")), "not a folder");
}

TEST_F(Staging, EmptyDataIsAnEmptyFile) {
  // A null view of length zero is valid input for writing: it gives an ok reply and a file of 0
  // bytes, not an error.
  const StagingReply reply = writeStagedPng(QByteArrayView(), dir.file("s"));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.size, 0);
  EXPECT_EQ(fs::file_size(reply.path), 0u);
}

TEST_F(Staging, PngSignature) {
  const QByteArray signature(reinterpret_cast<const char*>(kPngSignature.data()), 8);
  EXPECT_TRUE(hasPngSignature(signature));
  EXPECT_TRUE(hasPngSignature(signature + "more"));
  // Seven correct bytes are too few, so the length has to be checked as well as the content.
  EXPECT_FALSE(hasPngSignature(signature.left(7)));
  EXPECT_FALSE(hasPngSignature(QByteArrayView()));
  for (int position = 0; position < 8; ++position) {
    QByteArray changed = signature;
    // One bit is flipped in a fresh copy on each pass, which shows that all eight positions are
    // compared.
    changed[position] = static_cast<char>(changed[position] ^ 0x01);
    EXPECT_FALSE(hasPngSignature(changed)) << position;
  }
}

// A 3 x 2 image of distinct colours turned by each orientation, against where EXIF puts
// every source pixel (x, y) of a W x H image.
TEST_F(Staging, OrientationTableMovesEveryPixel) {
  // Different sides make a missing swap of width and height visible. Being constants, they can be
  // used in the lambdas below without a capture.
  const int W = 3, H = 2;
  QImage source(W, H, QImage::Format_RGB32);
  // Red is 10, 50 or 90 by column and green 20 or 120 by row, so all six pixels differ and a
  // misplaced one cannot pass for another.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) source.setPixel(x, y, qRgb(40 * x + 10, 100 * y + 20, 7));
  struct Case {
    int orientation;
    QSize size;
    std::function<QPoint(int x, int y)> target;
  };
  // Orientations 5 to 8 swap the sides. With 6, a quarter turn clockwise, source pixel (0, 0)
  // lands on (1, 0) and (2, 1) lands on (0, 2) in the 2 x 3 result.
  const Case cases[] = {
      {2, {W, H}, [](int x, int y) { return QPoint(W - 1 - x, y); }},
      {3, {W, H}, [](int x, int y) { return QPoint(W - 1 - x, H - 1 - y); }},
      {4, {W, H}, [](int x, int y) { return QPoint(x, H - 1 - y); }},
      {5, {H, W}, [](int x, int y) { return QPoint(y, x); }},
      {6, {H, W}, [](int x, int y) { return QPoint(H - 1 - y, x); }},
      {7, {H, W}, [](int x, int y) { return QPoint(H - 1 - y, W - 1 - x); }},
      {8, {H, W}, [](int x, int y) { return QPoint(y, W - 1 - x); }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.orientation);
    const auto turned = applyOrientation(source, row.orientation);
    // The assertion ends the test before an empty result could be dereferenced.
    ASSERT_TRUE(turned);
    ASSERT_EQ(turned->size(), row.size);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const QPoint at = row.target(x, y);
        // The mask compares colour alone; the top byte may differ if the turned image has another
        // pixel format.
        EXPECT_EQ(turned->pixel(at) & 0xffffff, source.pixel(x, y) & 0xffffff) << x << "," << y;
      }
  }
  // Orientation 1 is already upright, so it gives no image, just like the values outside the EXIF
  // range.
  for (int orientation : {-1, 0, 1, 9, 100}) EXPECT_FALSE(applyOrientation(source, orientation)) << orientation;
}

// Through the JPEG reader: each orientation tag the test writes comes out upright. Quadrant
// colours survive JPEG's losses: red top-left, green top-right, blue bottom-left, white.
TEST_F(Staging, JpegOrientationTagsComeOutUpright) {
  const QImage upright = fixtures::quadrants(QSize(64, 32));
  for (int orientation = 1; orientation <= 9; ++orientation) {
    SCOPED_TRACE(orientation);
    // The stored image is the one a camera held that way would have written.
    QImage stored = upright;
    // Each case applies the inverse of its orientation. The mirrorings and the two diagonal flips
    // undo themselves; 6 is shown by a clockwise quarter turn, so it is stored turned the other
    // way, and 8 the reverse.
    switch (orientation) {
      case 2: stored = upright.mirrored(true, false); break;
      case 3: stored = upright.mirrored(true, true); break;
      case 4: stored = upright.mirrored(false, true); break;
      case 5: stored = upright.transformed(QTransform(0, 1, 1, 0, 0, 0)); break;
      case 6: stored = upright.transformed(QTransform().rotate(-90)); break;
      // This matrix sends (x, y) to (-y, -x). QImage shifts the result back into view by itself,
      // so no translation is needed.
      case 7: stored = upright.transformed(QTransform(0, -1, -1, 0, 0, 0)); break;
      case 8: stored = upright.transformed(QTransform().rotate(90)); break;
      default: break;
    }
    const StagingReply reply = transcodeToStagedPng(fixtures::jpegOf(stored, orientation), dir.file("t"));
    ASSERT_TRUE(reply.ok()) << reply.code;
    QImage staged(QString::fromStdString(reply.path), "png");
    // For 5 to 8 the stored image is 32 x 64, so the size alone already tells whether the turn was
    // made.
    ASSERT_EQ(staged.size(), orientation == 9 ? QSize(64, 32) : upright.size());
    if (orientation == 9) continue;  // not an orientation: staged as stored
    // The quadrants are 32 x 16, and each sample lies at least 8 pixels from a border between
    // colours, where JPEG blurs most. near() then allows 40 per channel.
    EXPECT_TRUE(fixtures::near(staged.pixel(8, 8), qRgb(255, 0, 0)));
    EXPECT_TRUE(fixtures::near(staged.pixel(56, 8), qRgb(0, 255, 0)));
    EXPECT_TRUE(fixtures::near(staged.pixel(8, 24), qRgb(0, 0, 255)));
    EXPECT_TRUE(fixtures::near(staged.pixel(56, 24), qRgb(255, 255, 255)));
    // Orientation and text entries are not carried over.
    QImageReader reader(QString::fromStdString(reply.path));
    // A tag left in the file would make a viewer turn the upright pixels a second time.
    EXPECT_EQ(reader.transformation(), QImageIOHandler::TransformationNone);
    EXPECT_TRUE(reader.textKeys().isEmpty()) << reader.textKeys().join(",").toStdString();
  }
  EXPECT_EQ(names(dir / "t").size(), 9u);
}

TEST_F(Staging, TranscodeFailuresLeaveNothing) {
  // A fixed seed gives the same noise on each run.
  QRandomGenerator random(7);
  QByteArray noise(4096, 0);
  for (char& byte : noise) byte = static_cast<char>(random.bounded(256));
  // A header that declares more than the limits, with no pixels behind it: refused unread.
  const QByteArray big = fixtures::withJpegSize(fixtures::jpeg(QSize(16, 16), 1), QSize(16384, 3907));
  QByteArray tiff;
  {
    // The inner scope ends the buffer's life before the bytes are used.
    QBuffer buffer(&tiff);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(QImageWriter(&buffer, "tiff").write(QImage(16385, 1, QImage::Format_RGB32)));
  }
  QByteArray png;
  {
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(QImageWriter(&buffer, "png").write(QImage(4, 4, QImage::Format_RGB32)));
  }
  struct Case {
    const char* name;
    QByteArray data;
    const char* status;
    const char* code;
  };
  // 16,384 x 3,907 is 64,012,288 pixels, while the TIFF has just 16,385. The TIFF must therefore
  // be refused for the length of its side, not for its pixel count.
  const Case cases[] = {
      {"empty", QByteArray(), "error", "invalid_image"},
      {"noise", noise, "error", "invalid_image"},
      {"JPEG header only", fixtures::jpeg(QSize(16, 16), 1).left(200), "error", "invalid_image"},
      {"16,384 x 3,907 declared", big, "too_large", "image_dimensions_exceeded"},
      {"16,385 x 1 TIFF", tiff, "too_large", "image_dimensions_exceeded"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // All rows share one folder, so a single listing after the loop covers them. The PNG that
    // succeeds goes to another folder to keep this one empty.
    const StagingReply reply = transcodeToStagedPng(row.data, dir.file("f"));
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.code, row.code);
  }
  // PNG data also goes through the decoder (any readable format does).
  EXPECT_TRUE(transcodeToStagedPng(png, dir.file("p")).ok());
  EXPECT_TRUE(names(dir / "f").empty());
}

// Noise does not compress: 4000 x 3000 pixels of it encode to more than 32 MiB of PNG.
TEST_F(Staging, AnEncodedPngOver32MiBIsTooLarge) {
  // 12,000,000 pixels with 3 random bytes each are 36,000,000 bytes, and 32 MiB is 33,554,432. The
  // margin remains even if the encoder saves a few percent.
  QImage noise(4000, 3000, QImage::Format_RGB32);
  QRandomGenerator random(11);
  for (int y = 0; y < noise.height(); ++y) {
    auto* line = reinterpret_cast<quint32*>(noise.scanLine(y));
    // RGB32 expects 0xff in the top byte; the other 24 bits stay random.
    for (int x = 0; x < noise.width(); ++x) line[x] = random.generate() | 0xff000000u;
  }
  // BMP is lossless, so the noise reaches the PNG encoder unchanged. JPEG would smooth it and make
  // it compressible.
  QByteArray bmp;
  {
    QBuffer buffer(&bmp);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(QImageWriter(&buffer, "bmp").write(noise));
  }
  const StagingReply reply = transcodeToStagedPng(bmp, dir.file("n"));
  // The status is the one used for excessive dimensions, but the code differs: here the image
  // itself may be decoded and its encoded form is what exceeds the limit.
  EXPECT_EQ(reply.toValue(), channels::Value::map({{"status", "too_large"}, {"code", "image_too_large"}}));
  EXPECT_TRUE(names(dir / "n").empty());
}

}  // namespace
}  // namespace pelvane::host
