/*
 * Averages the first three bytes of every pixel in the top-left square, row by row, and formats
 * them with the two timestamps into one log line.
 */
#include "phone/frame_log.h"

#include <algorithm>
#include <cstdio>

namespace lumenbrook {

std::string frameLogLine(std::uint64_t decodedMicros, const VideoFrame& picture) {
  const int w = std::min(picture.width, kFrameLogCorner);
  const int h = std::min(picture.height, kFrameLogCorner);
  double sum[3] = {0, 0, 0};  // blue, green, red: the frame's byte order
  for (int y = 0; y < h; ++y) {
    ByteView row = picture.row(y);
    for (int x = 0; x < w; ++x) {
      // Channel c of pixel x sits at x * bytesPerPixel + c within the row, so any bytes past the
      // third in a pixel are skipped.
      for (int c = 0; c < 3; ++c) sum[c] += row[static_cast<std::size_t>(x) * VideoFrame::bytesPerPixel + c];
    }
  }
  const double n = static_cast<double>(w) * h;
  char line[96];
  // The sums are stored blue-first, so indexes 2, 1, 0 print them as red, green, blue.
  std::snprintf(line, sizeof line, "%llu %llu %.1f %.1f %.1f", static_cast<unsigned long long>(decodedMicros),
                static_cast<unsigned long long>(picture.ptsMicros), sum[2] / n, sum[1] / n, sum[0] / n);
  return line;
}

}  // namespace lumenbrook
