#pragma once
// One line per decoded picture, for measuring on one machine how long the host takes to show
// a change: `DECODED CAPTURED R G B`, the two times in microseconds of the monotonic clock (the
// host stamps its X11 captures on it), then the mean red, green and blue (0-255, one decimal)
// of the picture's top-left corner, where a change of the screen's background shows and the
// pointer, which starts in the middle, does not.

#include <cstdint>
#include <string>

#include "core/video/video_frame.h"

namespace lumenbrook {

// Side of the square averaged in the top-left corner (fewer pixels in a smaller picture).
inline constexpr int kFrameLogCorner = 16;

// REQUIRES: picture.valid().
std::string frameLogLine(std::uint64_t decodedMicros, const VideoFrame& picture);

}  // namespace lumenbrook
