#pragma once
// A decoded picture in the form a view draws: BGRA, converted on the CPU by the decoder, or
// the decoder's YUV planes, for a view that converts them as it draws (on the GPU).

#include <variant>

#include "core/video/video_frame.h"
#include "media/hevc_decoder.h"

namespace lumenbrook {

enum class PictureForm { bgra, planes };

using Picture = std::variant<VideoFrame, YuvPicture>;

inline int widthOf(const Picture& p) {
  return std::visit([](const auto& q) { return q.width; }, p);
}
inline int heightOf(const Picture& p) {
  return std::visit([](const auto& q) { return q.height; }, p);
}

}  // namespace lumenbrook
