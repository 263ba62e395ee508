/*
 * Round-trips a fixed text through readQrCode. libqrencode encodes the text and QPainter draws it
 * as a black-on-white picture with a quiet zone, which is read back directly and also rotated a
 * quarter turn and set off-centre into a larger grey ARGB scene. A blank picture and a null image
 * must read as nothing.
 */
#include "phone/viewer/qr_image.h"

#include <memory>
#include <string>

#include <QImage>
#include <QPainter>
#include <QTransform>

#include <gtest/gtest.h>
#include <qrencode.h>

namespace lumenbrook {
namespace {

// `text` as a QR code, `module` pixels a module, with the standard four-module quiet zone.
QImage qrPicture(const std::string& text, int module) {
  // Version 0 lets libqrencode choose the smallest version that fits, at error correction level M
  // in 8-bit mode and case-sensitive. The unique_ptr frees the code with QRcode_free on every
  // return.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  // An encoding failure yields a null image, which the first test asserts against.
  if (!code) return {};
  // Adds four modules of quiet zone on each side. A 25-module code at 6 pixels a module makes a
  // side of (25 + 8) * 6 = 198.
  const int side = (code->width + 8) * module;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Bit 0 of each byte marks a dark module.
      if (code->data[y * code->width + x] & 1) {
        painter.fillRect((x + 4) * module, (y + 4) * module, module, module, Qt::black);
      }
    }
  }
  return image;
}

const std::string kText =
    "LUMENBROOK-PAIR-1:eyJob3N0IjoiMTI3LjAuMC4xIiwicG9ydCI6NTEwMDAsInNlY3JldCI6IlFVSkRSRVZHIn0";

TEST(ReadQrCode, ReadsThePairingTextBackExactly) {
  const QImage picture = qrPicture(kText, 6);
  ASSERT_FALSE(picture.isNull());
  EXPECT_EQ(readQrCode(picture), kText);
}

TEST(ReadQrCode, ReadsAPhotoLikePictureTurnedAndSetInABiggerScene) {
  // Odd sizes pad QImage's rows, which the reader must not take as pixels.
  QImage scene(1013, 777, QImage::Format_ARGB32);
  scene.fill(QColor(180, 170, 160));
  QPainter painter(&scene);
  // The code is turned 90 degrees and placed at (301, 99), so it is neither upright nor centred.
  painter.drawImage(QPoint(301, 99), qrPicture(kText, 5).transformed(QTransform().rotate(90)));
  painter.end();
  EXPECT_EQ(readQrCode(scene), kText);
}

TEST(ReadQrCode, APictureWithoutACodeGivesNothing) {
  QImage blank(200, 200, QImage::Format_RGB32);
  blank.fill(Qt::white);
  EXPECT_EQ(readQrCode(blank), std::nullopt);
  EXPECT_EQ(readQrCode(QImage()), std::nullopt);
}

}  // namespace
}  // namespace lumenbrook
