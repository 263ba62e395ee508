/*
 * Turns the window's screen into the ScreenTraits sent to the computer, replacing an unusable
 * pixel ratio with 1 and an unusable refresh rate with 60; the last three fields are fixed.
 */
#include "phone/viewer/screen_description.h"

#include <cmath>
#include <utility>

namespace lumenbrook {

ScreenTraits describeScreen(std::string name, int width, int height, double pixelRatio, double refreshHz) {
  const double scale = std::isfinite(pixelRatio) && pixelRatio > 0 ? pixelRatio : 1.0;
  // For example, 59.94 Hz rounds to 60.
  const std::int64_t fps = std::isfinite(refreshHz) && refreshHz >= 1 ? std::llround(refreshHz) : 60;
  return ScreenTraits{std::move(name), static_cast<double>(width), static_cast<double>(height), scale,
                      fps, false, false, ViewingDistance::desk};
}

}  // namespace lumenbrook
