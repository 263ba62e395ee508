/*
 * Tests HevcDecoder's decoding to BGRA pictures and to YUV planes, and the helpers rgbAt, yuvAt
 * and yuvToRgb. Encoded input comes from the test encoder and is wrapped into samples by
 * SampleBufferMaker through samplesOf. The quadrant tests encode one 128x128 frame of four flat
 * colours and sample the centre of each quadrant. The local helpers converted and near redo the
 * YUV-to-RGB arithmetic in floats and compare channel triples within a tolerance.
 */
#include "media/hevc_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/media/media_test_support.h"
#include "tests/media/yuv_reference.h"

namespace lumenbrook {
namespace {

// Throws instead of skipping a packet, so a test cannot go on with fewer samples than packets. The
// one maker is shared across calls and keeps packet order.
std::vector<VideoSample> samplesOf(SampleBufferMaker& maker, const std::vector<VideoPacket>& packets) {
  std::vector<VideoSample> samples;
  for (const auto& p : packets) {
    auto s = maker.sample(p);
    if (!s) throw std::runtime_error("no sample");
    samples.push_back(std::move(*s));
  }
  return samples;
}

TEST(HevcDecoder, FollowsANewFormatAndGoesOnAfterAnUnusableSample) {
  SampleBufferMaker maker;
  const auto first = samplesOf(maker, testing::encodePattern({320, 180, 30, 1'000'000}, 2));
  const auto second = samplesOf(maker, testing::encodePattern({256, 144, 30, 1'000'000}, 2));

  HevcDecoder decoder;
  struct Step {
    VideoSample sample;
    int width;  // 0: no picture
    int height;
  };
  // Keeps second[1]'s format but replaces the data with a start code followed by bytes that make
  // no picture.
  VideoSample garbage = second[1];
  garbage.data = {0, 0, 0, 1, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  VideoSample noFormat = first[0];
  noFormat.format = nullptr;
  // A width of 0 marks a step that must yield nothing. Repeating second[0] after each bad sample
  // shows that the decoder keeps the new 256x144 format and recovers.
  const std::vector<Step> steps = {
      {first[0], 320, 180}, {first[1], 320, 180}, {noFormat, 0, 0},     {second[0], 256, 144},
      {garbage, 0, 0},      {second[0], 256, 144}, {second[1], 256, 144},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const auto pictures = decoder.decode(steps[i].sample);
    if (steps[i].width == 0) {
      EXPECT_TRUE(pictures.empty());
      continue;
    }
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, steps[i].width);
    EXPECT_EQ(pictures[0].height, steps[i].height);
    // The picture has no row padding, so the stride is 4 bytes per pixel; for example, a width of
    // 320 gives 1280.
    EXPECT_EQ(pictures[0].stride, static_cast<std::size_t>(steps[i].width) * 4);
    EXPECT_EQ(pictures[0].ptsMicros, static_cast<std::uint64_t>(steps[i].sample.ptsMicros));
  }
}

TEST(HevcDecoder, RgbAtReadsBgraAndRefusesPointsOutside) {
  // The fields are pixels, width, height, stride and pts. Each 2-pixel row uses 8 bytes plus 2
  // padding bytes, so the stride is 10.
  VideoFrame picture{std::make_shared<Bytes>(Bytes{1, 2, 3, 255, 4, 5, 6, 255, 0, 0,  // row 0 and padding
                                                   7, 8, 9, 255, 10, 11, 12, 255, 0, 0}),
                     2, 2, 10, 0};
  // Bytes are read in B,G,R order, so 1,2,3 gives Rgb{3,2,1}. Pixel (0,1) starts at offset 10,
  // giving {9,8,7}.
  const struct {
    int x, y;
    std::optional<Rgb> expected;
  } cases[] = {
      {0, 0, Rgb{3, 2, 1}}, {1, 0, Rgb{6, 5, 4}}, {0, 1, Rgb{9, 8, 7}}, {1, 1, Rgb{12, 11, 10}},
      {-1, 0, std::nullopt}, {2, 0, std::nullopt}, {0, 2, std::nullopt}, {0, -1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rgbAt(picture, c.x, c.y), c.expected) << c.x << "," << c.y;
  // A frame with no pixels yields nothing.
  EXPECT_EQ(rgbAt(VideoFrame{}, 0, 0), std::nullopt);
}

// Four flat quadrants on whole 64-pixel blocks, which the encoder keeps close to exact.
constexpr int kQuadrants = 128;
// Indexed by (y/64)*2 + x/64: top-left, top-right, bottom-left, bottom-right.
const Rgb kQuadrantColours[] = {{200, 40, 30}, {30, 180, 60}, {40, 60, 210}, {230, 230, 230}};

VideoFrame quadrantFrame() {
  auto pixels = std::make_shared<Bytes>(static_cast<std::size_t>(kQuadrants * kQuadrants) * 4);
  for (int y = 0; y < kQuadrants; ++y) {
    for (int x = 0; x < kQuadrants; ++x) {
      // For example, x=70 and y=10 give index 1, the green quadrant.
      const Rgb& c = kQuadrantColours[(y / 64) * 2 + x / 64];
      std::uint8_t* at = pixels->data() + (static_cast<std::size_t>(y) * kQuadrants + x) * 4;
      at[0] = c.blue, at[1] = c.green, at[2] = c.red, at[3] = 255;
    }
  }
  return VideoFrame{pixels, kQuadrants, kQuadrants, static_cast<std::size_t>(kQuadrants) * 4, 5000};
}

// Encodes afresh on every call, stops the encoder after the first packet, and returns that
// packet's sample.
VideoSample encodedQuadrants() {
  testing::PacketCollector collector;
  auto encoder = testing::openEncoder({kQuadrants, kQuadrants, 30, 2'000'000});
  encoder->setOnPacket(collector.handler());
  encoder->encode(quadrantFrame());
  if (!collector.waitFor(1)) throw std::runtime_error("no packet from the encoder");
  encoder->stop();
  SampleBufferMaker maker;
  return samplesOf(maker, collector.packets()).front();
}

// Each channel is its offset plus its matrix row times YUV scaled to 0..1, clamped, and rounded to
// 0..255. For example, 0.5 gives 127.5, which rounds to 128.
Rgb converted(const YuvToRgb& m, std::array<std::uint8_t, 3> yuv) {
  std::uint8_t out[3];
  for (std::size_t i = 0; i < 3; ++i) {
    float v = m.offset[i];
    for (std::size_t j = 0; j < 3; ++j) v += m.rows[i][j] * static_cast<float>(yuv[j]) / 255.0f;
    out[i] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
  }
  return Rgb{out[0], out[1], out[2]};
}

::testing::AssertionResult near(const auto& actual, const auto& expected, int tolerance) {
  // Widening to int keeps the subtraction from wrapping and prints numbers rather than characters.
  const auto a = std::array<int, 3>{actual[0], actual[1], actual[2]};
  const auto e = std::array<int, 3>{expected[0], expected[1], expected[2]};
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::abs(a[i] - e[i]) > tolerance) {
      return ::testing::AssertionFailure() << "(" << a[0] << "," << a[1] << "," << a[2] << ") is not within "
                                           << tolerance << " of (" << e[0] << "," << e[1] << "," << e[2] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Reorders the colour into red, green, blue ints for near.
std::array<int, 3> channels(Rgb c) { return {c.red, c.green, c.blue}; }

TEST(HevcDecoder, PlanesHoldTheColoursAsTheStreamDeclaresThem) {
  const VideoSample sample = encodedQuadrants();
  HevcDecoder decoder;
  const auto pictures = decoder.decodePlanes(sample);
  ASSERT_EQ(pictures.size(), 1u);
  const YuvPicture& p = pictures[0];
  ASSERT_TRUE(p.valid());
  EXPECT_EQ(p.width, kQuadrants);
  EXPECT_EQ(p.height, kQuadrants);
  // 4:2:0 chroma has half the luma width and height.
  EXPECT_EQ(p.planes[1].width, kQuadrants / 2);
  EXPECT_EQ(p.planes[2].height, kQuadrants / 2);
  EXPECT_EQ(p.ptsMicros, static_cast<std::uint64_t>(sample.ptsMicros));
  // Our encoder tags BT.601, limited range.
  EXPECT_EQ(p.matrix, YuvMatrix::bt601);
  EXPECT_FALSE(p.fullRange);
  for (int q = 0; q < 4; ++q) {
    SCOPED_TRACE("quadrant " + std::to_string(q));
    // Points lie 32 pixels inside each block; for example, q=3 gives (96,96).
    const auto yuv = yuvAt(p, (q % 2) * 64 + 32, (q / 2) * 64 + 32);
    ASSERT_TRUE(yuv);
    EXPECT_TRUE(near(*yuv, testing::referenceYuv(YuvMatrix::bt601, false, kQuadrantColours[q]), 3));
  }
}

TEST(HevcDecoder, PlanesConvertedWithTheirMatrixGiveTheColoursOfTheRgbPicture) {
  const VideoSample sample = encodedQuadrants();
  // Two decoders, so neither result depends on state left by the other decode.
  HevcDecoder planesDecoder, rgbDecoder;
  const auto planes = planesDecoder.decodePlanes(sample);
  const auto rgb = rgbDecoder.decode(sample);
  ASSERT_EQ(planes.size(), 1u);
  ASSERT_EQ(rgb.size(), 1u);
  const YuvToRgb m = yuvToRgb(planes[0].matrix, planes[0].fullRange);
  for (int q = 0; q < 4; ++q) {
    SCOPED_TRACE("quadrant " + std::to_string(q));
    const int x = (q % 2) * 64 + 32, y = (q / 2) * 64 + 32;
    const auto fromPlanes = converted(m, *yuvAt(planes[0], x, y));
    // Within 2 of the decoder's own RGB. The looser 6 against the source colour also covers
    // encoding loss.
    EXPECT_TRUE(near(channels(fromPlanes), channels(*rgbAt(rgb[0], x, y)), 2));
    EXPECT_TRUE(near(channels(fromPlanes), channels(kQuadrantColours[q]), 6));
  }
}

TEST(HevcDecoder, YuvToRgbUndoesEachMatrixAndRange) {
  const Rgb colours[] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128}, {250, 140, 20}};
  for (const YuvMatrix matrix : {YuvMatrix::bt601, YuvMatrix::bt709}) {
    for (const bool fullRange : {false, true}) {
      const YuvToRgb m = yuvToRgb(matrix, fullRange);
      for (const Rgb& c : colours) {
        SCOPED_TRACE(std::string(matrix == YuvMatrix::bt709 ? "BT.709" : "BT.601") + (fullRange ? " full" : " limited") +
                     " (" + std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue) + ")");
        // A colour turned into reference YUV and back must come within 2 per channel, for every
        // matrix and range.
        EXPECT_TRUE(near(channels(converted(m, testing::referenceYuv(matrix, fullRange, c))), channels(c), 2));
      }
    }
  }
}

TEST(HevcDecoder, YuvAtReadsEachPlaneAtItsOwnScaleAndRefusesPointsOutside) {
  // 3x3: Y rows of 3 (stride 4), U and V 2x2 (stride 3).
  YuvPicture p;
  p.width = 3;
  p.height = 3;
  p.pixels = std::make_shared<Bytes>(Bytes{1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0,  // Y
                                           10, 11, 0, 12, 13, 0,                  // U
                                           20, 21, 0, 22, 23, 0});                // V
  // The offsets match the buffer: Y at 0 with stride 4, U at 12 and V at 18, each 2x2 with stride
  // 3.
  p.planes = {{{0, 4, 3, 3}, {12, 3, 2, 2}, {18, 3, 2, 2}}};
  using Yuv = std::array<std::uint8_t, 3>;
  const struct {
    int x, y;
    std::optional<Yuv> expected;
  } cases[] = {
      {0, 0, Yuv{1, 10, 20}}, {1, 0, Yuv{2, 10, 20}}, {2, 0, Yuv{3, 11, 21}}, {2, 2, Yuv{9, 13, 23}},
      {3, 0, std::nullopt},   {0, 3, std::nullopt},   {-1, 0, std::nullopt},
  };
  // Chroma is read at (x/2, y/2). For example, (2,2) reads Y at offset 10 (value 9), U at 12+3+1
  // (value 13) and V at 18+3+1 (value 23).
  for (const auto& c : cases) EXPECT_EQ(yuvAt(p, c.x, c.y), c.expected) << c.x << "," << c.y;

  YuvPicture short_ = p;
  // V's last row ends at byte 23, and only 22 bytes remain.
  short_.pixels = std::make_shared<Bytes>(p.pixels->begin(), p.pixels->end() - 2);
  EXPECT_FALSE(short_.valid()) << "the last V row does not fit";
  YuvPicture wrongChroma = p;
  // A chroma width of 1 is not half of 3 rounded up.
  wrongChroma.planes[1].width = 1;
  EXPECT_FALSE(wrongChroma.valid());
  EXPECT_EQ(yuvAt(YuvPicture{}, 0, 0), std::nullopt);
}

}  // namespace
}  // namespace lumenbrook
