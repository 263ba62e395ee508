#pragma once
// The screen the viewer describes to the computer: its picture area in points, the device
// pixel ratio and the refresh rate of the screen the window is on.

#include <string>

#include "core/messages/screen_traits.h"

namespace lumenbrook {

// `width` and `height` in points (Qt's device-independent pixels). A ratio that is not finite
// and positive counts as 1; a refresh rate that is not gives 60 frames per second.
[[nodiscard]] ScreenTraits describeScreen(std::string name, int width, int height, double pixelRatio,
                                          double refreshHz);

}  // namespace lumenbrook
