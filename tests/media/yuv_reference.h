#pragma once
// The textbook YUV of an RGB colour (BT.601 or BT.709, limited or full range), worked out from
// the matrices' own constants: an oracle for the conversions, which take theirs from swscale.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "media/hevc_decoder.h"

namespace lumenbrook::testing {

inline std::array<std::uint8_t, 3> referenceYuv(YuvMatrix matrix, bool fullRange, Rgb c) {
  const double kr = matrix == YuvMatrix::bt709 ? 0.2126 : 0.299;
  const double kb = matrix == YuvMatrix::bt709 ? 0.0722 : 0.114;
  const double r = c.red / 255.0, g = c.green / 255.0, b = c.blue / 255.0;
  const double y = kr * r + (1 - kr - kb) * g + kb * b;
  const double u = (b - y) / (2 * (1 - kb));
  const double v = (r - y) / (2 * (1 - kr));
  const auto sample = [](double value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
  };
  if (fullRange) return {sample(255 * y), sample(128 + 255 * u), sample(128 + 255 * v)};
  return {sample(16 + 219 * y), sample(128 + 224 * u), sample(128 + 224 * v)};
}

}  // namespace lumenbrook::testing
