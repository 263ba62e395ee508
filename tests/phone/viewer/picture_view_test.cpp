// The OpenGL view against known planes: it must turn them into the colours they stand for
// under the matrix and range they declare, whatever their strides and sizes.

#include "phone/viewer/picture_view.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <QImage>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include "tests/app/tray/qt_environment.h"
#include "tests/media/yuv_reference.h"
#include "tests/support/gl_driver_pin.h"

namespace lumenbrook {
namespace {

// Quadrant colours, indexed as quadrants() and the checks below use them: bit 0 set means the
// right half and bit 1 set means the bottom half. So 0 is top left, 1 top right, 2 bottom left and
// 3 bottom right.
const Rgb kColours[] = {{200, 40, 30}, {30, 180, 60}, {40, 60, 210}, {230, 230, 230}};

// Four flat quadrants of kColours, split at an even column and row so that the chroma planes
// split with them; every plane's rows are padded.
YuvPicture quadrants(int width, int height, YuvMatrix matrix, bool fullRange) {
  YuvPicture p;
  p.width = width;
  p.height = height;
  p.matrix = matrix;
  p.fullRange = fullRange;
  std::size_t size = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    auto& plane = p.planes[i];
    // Chroma planes are half size, rounded up. An odd 63x47 picture gets 32x24 chroma planes.
    plane.width = i == 0 ? width : (width + 1) / 2;
    plane.height = i == 0 ? height : (height + 1) / 2;
    // Five bytes of padding on every row, so the view has to step by stride rather than by width.
    plane.stride = static_cast<std::size_t>(plane.width) + 5;
    // The three planes sit back to back in one buffer. For 64x48, Y takes 69*48 = 3312 bytes, U
    // starts at 3312 and takes 37*24 = 888, and V starts at 4200, for 5088 bytes in all.
    plane.offset = size;
    size += plane.stride * static_cast<std::size_t>(plane.height);
  }
  // Padding bytes stay zero; only the visible samples are written below.
  auto pixels = std::make_shared<Bytes>(size, 0);
  // Both splits are rounded down to an even number, so a chroma sample never straddles two
  // quadrants. For 63x47, splitX = 15*2 = 30 and splitY = 11*2 = 22.
  const int splitX = (width / 4) * 2, splitY = (height / 4) * 2;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& plane = p.planes[i];
    // Scales chroma coordinates back to luma coordinates. Chroma column 16 counts as luma column
    // 32, which lands on the right of a 64-wide picture's split at 32.
    const int scale = i == 0 ? 1 : 2;
    for (int y = 0; y < plane.height; ++y) {
      for (int x = 0; x < plane.width; ++x) {
        const int q = (y * scale >= splitY ? 2 : 0) + (x * scale >= splitX ? 1 : 0);
        (*pixels)[plane.offset + static_cast<std::size_t>(y) * plane.stride + static_cast<std::size_t>(x)] =
            testing::referenceYuv(matrix, fullRange, kColours[q])[i];
      }
    }
  }
  p.pixels = std::move(pixels);
  return p;
}

::testing::AssertionResult near(const QColor& seen, const Rgb& expected, int tolerance) {
  // Each channel is checked on its own, so no single channel can be off by more than the
  // tolerance.
  if (std::abs(seen.red() - expected.red) <= tolerance && std::abs(seen.green() - expected.green) <= tolerance &&
      std::abs(seen.blue() - expected.blue) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "(" << seen.red() << "," << seen.green() << "," << seen.blue()
                                       << ") is not within " << tolerance << " of (" << int{expected.red} << ","
                                       << int{expected.green} << "," << int{expected.blue} << ")";
}

class OpenGLPictureViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LB_REQUIRE_DISPLAY();
    std::string why;
    // With no OpenGL context available the test is skipped rather than failed, and the reason is
    // kept in the message.
    if (!openGLAvailable(&why)) GTEST_SKIP() << "no OpenGL on this display: " << why;
    testing::keepGlDriversLoaded();
    // Passes no drawing preference. The next assertions require that OpenGL was chosen, with why
    // reporting the cause otherwise, and that the view takes planar pictures.
    view_ = makePictureView(nullptr, std::nullopt, &why);
    ASSERT_EQ(view_->drawing(), PictureView::Drawing::openGL) << why;
    ASSERT_EQ(view_->form(), PictureForm::planes);
    view_->widget()->resize(320, 240);
    view_->widget()->show();
    // Grabs read what has been drawn, so the widget must be on screen at its 320x240 size first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_->widget()));
    testing::keepGlDriversLoaded();  // the context exists now
  }
  void TearDown() override { view_.reset(); }

  std::unique_ptr<PictureView> view_;
};

TEST_F(OpenGLPictureViewTest, ConvertsPlanesWithTheMatrixAndRangeTheyDeclare) {
  // One view for all, so later pictures replace textures of the same size and of others.
  const struct {
    YuvMatrix matrix;
    bool fullRange;
    int width, height;
  } cases[] = {
      {YuvMatrix::bt601, false, 64, 48}, {YuvMatrix::bt601, true, 64, 48}, {YuvMatrix::bt709, false, 96, 72},
      {YuvMatrix::bt709, true, 63, 47},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.matrix == YuvMatrix::bt709 ? "BT.709" : "BT.601") +
                 (c.fullRange ? " full " : " limited ") + std::to_string(c.width) + "x" + std::to_string(c.height));
    const YuvPicture picture = quadrants(c.width, c.height, c.matrix, c.fullRange);
    ASSERT_TRUE(picture.valid());
    view_->show(picture);
    const QImage shown = view_->widget()->grab().toImage();
    // The rectangle the picture occupies inside the widget. Picture coordinates are scaled into it
    // to find where each quadrant was drawn.
    const QRectF at = view_->shownAt();
    ASSERT_FALSE(at.isEmpty());
    const int splitX = (c.width / 4) * 2, splitY = (c.height / 4) * 2;
    // Sample points are the centres of the quadrants. For 64x48 (split 32, 24) they are x = 16 or
    // 48 and y = 12 or 36, well away from the edges where chroma is filtered.
    const double xs[] = {splitX / 2.0, (splitX + c.width) / 2.0}, ys[] = {splitY / 2.0, (splitY + c.height) / 2.0};
    for (int q = 0; q < 4; ++q) {
      // q % 2 picks the column and q / 2 the row, the same encoding quadrants() used to paint
      // colour q there.
      const QPoint point(static_cast<int>(at.left() + xs[q % 2] * at.width() / c.width),
                         static_cast<int>(at.top() + ys[q / 2] * at.height() / c.height));
      // A tolerance of 3 per channel absorbs rounding in the shader conversion.
      EXPECT_TRUE(near(shown.pixelColor(point), kColours[q], 3)) << "quadrant " << q;
    }
  }
}

TEST_F(OpenGLPictureViewTest, APictureInRgbIsNotDrawn) {
  // A planar picture is shown first, to prove the view draws at the sampled point before the RGB
  // frame replaces it.
  view_->show(quadrants(64, 48, YuvMatrix::bt601, false));
  const QImage planes = view_->widget()->grab().toImage();
  ASSERT_NE(planes.pixelColor(80, 60), QColor(Qt::black)) << "planes are drawn";

  // An all-255 RGBA frame would come out white if drawn. The view takes planes only, so both the
  // points at a quarter and three quarters of the widget must be black.
  auto pixels = std::make_shared<Bytes>(64 * 48 * 4, 255);
  view_->show(VideoFrame{pixels, 64, 48, 64 * 4, 0});
  const QImage rgb = view_->widget()->grab().toImage();
  EXPECT_EQ(rgb.pixelColor(80, 60), QColor(Qt::black));
  EXPECT_EQ(rgb.pixelColor(240, 180), QColor(Qt::black));
}

}  // namespace
}  // namespace lumenbrook
