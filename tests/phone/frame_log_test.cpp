// The frame log's line: both times as given and the mean colour of the top-left corner only.

#include "phone/frame_log.h"

#include <gtest/gtest.h>

#include <memory>

namespace lumenbrook {
namespace {

// BGRA with padded rows: blue 10, green 20, red 30 in the top-left corner, white elsewhere.
VideoFrame picture(int width, int height, std::uint64_t pts) {
  const std::size_t stride = static_cast<std::size_t>(width) * 4 + 8;
  Bytes pixels(stride * static_cast<std::size_t>(height), 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
      const bool corner = x < kFrameLogCorner && y < kFrameLogCorner;
      p[0] = corner ? 10 : 255;
      p[1] = corner ? 20 : 255;
      p[2] = corner ? 30 : 255;
      p[3] = 255;
    }
  }
  return VideoFrame{std::make_shared<const Bytes>(std::move(pixels)), width, height, stride, pts};
}

TEST(FrameLog, WritesBothTimesAndTheCornersMeanColourInRgbOrder) {
  EXPECT_EQ(frameLogLine(5'000'123, picture(64, 48, 4'990'000)), "5000123 4990000 30.0 20.0 10.0");
}

TEST(FrameLog, AveragesHalfAndHalfCornersAndSmallPictures) {
  VideoFrame wide = picture(64, 48, 7);
  // The corner's right half turns black: the means halve.
  Bytes pixels = *wide.pixels;
  for (int y = 0; y < kFrameLogCorner; ++y) {
    for (int x = kFrameLogCorner / 2; x < kFrameLogCorner; ++x) {
      std::uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * wide.stride + static_cast<std::size_t>(x) * 4;
      p[0] = p[1] = p[2] = 0;
    }
  }
  wide.pixels = std::make_shared<const Bytes>(std::move(pixels));
  EXPECT_EQ(frameLogLine(9, wide), "9 7 15.0 10.0 5.0");
  // A picture smaller than the corner is averaged whole.
  EXPECT_EQ(frameLogLine(1, picture(4, 3, 0)), "1 0 30.0 20.0 10.0");
}

}  // namespace
}  // namespace lumenbrook
