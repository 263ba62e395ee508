#pragma once
// Decodes the samples a SampleBufferMaker makes with FFmpeg's own HEVC decoder, set for low
// delay: a sample in gives its picture out at once, as 32-bit BGRA or as its YUV planes.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/video/video_frame.h"
#include "media/sample_buffer_maker.h"

namespace lumenbrook {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The colour of pixel (x, y) of a BGRA picture; absent outside the picture or for an
// invalid one.
[[nodiscard]] std::optional<Rgb> rgbAt(const VideoFrame& picture, int x, int y);

// The YUV to RGB matrix a stream declares: BT.709 when it says so, else BT.601 (our host's,
// SMPTE 170M, and what untagged streams are taken as).
enum class YuvMatrix { bt601, bt709 };

// A decoded picture as 8-bit 4:2:0 planes (I420): Y at full size, U and V at half the width
// and height, rounded up. The pixels are shared and immutable, like a VideoFrame's.
struct YuvPicture {
  struct Plane {
    std::size_t offset = 0;  // of the plane's first row in `pixels`
    std::size_t stride = 0;  // bytes from one row to the next, >= width
    int width = 0;
    int height = 0;
  };

  std::shared_ptr<const Bytes> pixels;  // all three planes
  int width = 0;
  int height = 0;
  std::array<Plane, 3> planes;  // Y, U, V
  YuvMatrix matrix = YuvMatrix::bt601;
  bool fullRange = false;  // limited (studio) range otherwise: Y 16-235, U and V 16-240
  std::uint64_t ptsMicros = 0;

  // True when the sizes fit 4:2:0 and `pixels` holds every row of every plane.
  bool valid() const;
  // The `width` bytes of row y of plane p. REQUIRES: valid(), 0 <= p < 3, 0 <= y < its height.
  ByteView row(int p, int y) const {
    const Plane& plane = planes[static_cast<std::size_t>(p)];
    return ByteView(*pixels).subspan(plane.offset + static_cast<std::size_t>(y) * plane.stride,
                                     static_cast<std::size_t>(plane.width));
  }
};

// The Y, U and V samples at pixel (x, y); absent outside the picture or for an invalid one.
[[nodiscard]] std::optional<std::array<std::uint8_t, 3>> yuvAt(const YuvPicture& picture, int x, int y);

// What turns samples into colour, for converting on a GPU with the coefficients the CPU
// conversion uses: with y, u, v in [0, 1] (a sample over 255),
//   (r, g, b) = rows * (y, u, v) + offset, clamped to [0, 1].
struct YuvToRgb {
  std::array<std::array<float, 3>, 3> rows{};
  std::array<float, 3> offset{};
};
[[nodiscard]] YuvToRgb yuvToRgb(YuvMatrix matrix, bool fullRange);

// One decoder per stream, used from one thread at a time.
class HevcDecoder {
 public:
  HevcDecoder();
  ~HevcDecoder();
  HevcDecoder(HevcDecoder&&) noexcept;
  HevcDecoder& operator=(HevcDecoder&&) noexcept;

  // The pictures this sample completes, with the samples' presentation times; normally just
  // its own. The decoder restarts on the sample's format whenever that differs from the last
  // one (a new stream configuration arrives with a keyframe). A sample the decoder cannot
  // use gives nothing, and decoding goes on with the next one.
  std::vector<VideoFrame> decode(const VideoSample& sample);
  // The same, as planes without the conversion to RGB (a stream in another layout is brought
  // to 8-bit 4:2:0 first).
  std::vector<YuvPicture> decodePlanes(const VideoSample& sample);

 private:
  struct State;
  template <class Picture>
  std::vector<Picture> decodeWith(const VideoSample& sample);
  std::unique_ptr<State> state_;
};

}  // namespace lumenbrook
