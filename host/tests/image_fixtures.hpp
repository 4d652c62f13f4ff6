#pragma once
// Images the tests make themselves: JPEGs with an EXIF orientation segment written here, and a
// header patch that declares another size.

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

namespace pelvane::host::fixtures {

// Red, green, blue and white quadrants (top-left, top-right, bottom-left, bottom-right).
inline QImage quadrants(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  const int w = size.width() / 2, h = size.height() / 2;
  QPainter painter(&image);
  painter.fillRect(0, 0, w, h, QColor(255, 0, 0));
  painter.fillRect(w, 0, size.width() - w, h, QColor(0, 255, 0));
  painter.fillRect(0, h, w, size.height() - h, QColor(0, 0, 255));
  painter.fillRect(w, h, size.width() - w, size.height() - h, QColor(255, 255, 255));
  return image;
}

inline bool near(QRgb actual, QRgb expected, int tolerance = 40) {
  return std::abs(qRed(actual) - qRed(expected)) <= tolerance && std::abs(qGreen(actual) - qGreen(expected)) <= tolerance &&
         std::abs(qBlue(actual) - qBlue(expected)) <= tolerance;
}

// An APP1 "Exif" segment holding one IFD entry: Orientation (0x0112), SHORT, the value.
inline QByteArray exifOrientationSegment(int orientation) {
  QByteArray tiff("II*\0\x08\0\0\0", 8);     // little-endian TIFF header, IFD at offset 8
  tiff += QByteArray("\x01\0", 2);           // one entry
  tiff += QByteArray("\x12\x01\x03\0", 4);   // tag 0x0112, type SHORT
  tiff += QByteArray("\x01\0\0\0", 4);       // count 1
  tiff += char(orientation & 0xff);
  tiff += char((orientation >> 8) & 0xff);
  tiff += QByteArray("\0\0", 2);             // value padding
  tiff += QByteArray("\0\0\0\0", 4);         // no next IFD
  const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
  const int length = payload.size() + 2;
  QByteArray segment("\xFF\xE1", 2);
  segment += char((length >> 8) & 0xff);
  segment += char(length & 0xff);
  return segment + payload;
}

// The image as a JPEG; orientations other than 1 get an EXIF segment after the JFIF one.
inline QByteArray jpegOf(const QImage& image, int orientation, int quality = 90) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(quality);
  if (!writer.write(image)) return {};
  if (orientation == 1) return bytes;
  qsizetype at = 2;  // after SOI
  if (bytes.size() > 6 && static_cast<unsigned char>(bytes[2]) == 0xFF && static_cast<unsigned char>(bytes[3]) == 0xE0) {
    at = 4 + ((static_cast<unsigned char>(bytes[4]) << 8) | static_cast<unsigned char>(bytes[5]));
  }
  return bytes.left(at) + exifOrientationSegment(orientation) + bytes.mid(at);
}

inline QByteArray jpeg(QSize size, int orientation) { return jpegOf(quadrants(size), orientation); }

// The same JPEG with its frame header (SOF0) declaring another size.
inline QByteArray withJpegSize(QByteArray bytes, QSize size) {
  for (qsizetype i = 2; i + 9 < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) == 0xFF && static_cast<unsigned char>(bytes[i + 1]) == 0xC0) {
      bytes[i + 5] = char((size.height() >> 8) & 0xff);
      bytes[i + 6] = char(size.height() & 0xff);
      bytes[i + 7] = char((size.width() >> 8) & 0xff);
      bytes[i + 8] = char(size.width() & 0xff);
      break;
    }
  }
  return bytes;
}

}  // namespace pelvane::host::fixtures
