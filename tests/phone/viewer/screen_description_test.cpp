/*
 * describeScreen is checked against a table of screens. Each Case gives a picture area in points,
 * a device pixel ratio and a refresh rate, and the test expects the returned traits to carry the
 * same name and size, the expected scale, frame-rate cap and pixel size, and a desk viewing
 * distance.
 */
#include "phone/viewer/screen_description.h"

#include <cmath>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

namespace lumenbrook {
namespace {

struct Case {
  int width, height;
  double ratio, refresh;
  double scale;
  std::int64_t fps;
  std::int64_t pixelWidth, pixelHeight;
};

// Lets gtest print a failing parameter as its inputs.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " ratio " << c.ratio << " at " << c.refresh << " Hz";
}

class DescribeScreen : public ::testing::TestWithParam<Case> {};

TEST_P(DescribeScreen, TellsThePictureAreaInPointsWithItsRatioAndRate) {
  const Case c = GetParam();
  const ScreenTraits t = describeScreen("Viewer", c.width, c.height, c.ratio, c.refresh);
  EXPECT_EQ(t.name, "Viewer");
  EXPECT_EQ(t.width, c.width);
  EXPECT_EQ(t.height, c.height);
  EXPECT_EQ(t.scale, c.scale);
  EXPECT_EQ(t.maxFPS, c.fps);
  EXPECT_EQ(t.pixelWidth(), c.pixelWidth);
  EXPECT_EQ(t.pixelHeight(), c.pixelHeight);
  EXPECT_EQ(t.distance, ViewingDistance::desk);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The cases trace how inputs map to results: a ratio of 2 doubles 640x360 to 1280x720 pixels,
// 59.94 Hz becomes 60 fps, and a ratio or rate of zero or NaN falls back to a scale of 1 and 60
// fps.
INSTANTIATE_TEST_SUITE_P(
    Screens, DescribeScreen,
    ::testing::Values(Case{1280, 720, 1, 60, 1, 60, 1280, 720},
                      Case{640, 360, 2, 120, 2, 120, 1280, 720},       // a HiDPI screen
                      Case{720, 1280, 1.5, 59.94, 1.5, 60, 1080, 1920},  // turned, fractional rate
                      Case{800, 600, 0, 0, 1, 60, 800, 600},           // unknown ratio and rate
                      Case{800, 600, kNaN, kNaN, 1, 60, 800, 600}));

}  // namespace
}  // namespace lumenbrook
