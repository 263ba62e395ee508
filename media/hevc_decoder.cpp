/*
 * Decodes HEVC samples with FFmpeg and hands each decoded frame out either as BGRA through swscale
 * or as tightly packed I420 planes, beside helpers that read single pixels and build the GPU
 * colour coefficients from swscale's own table. HevcDecoder::State keeps the codec context, a
 * reused packet and frame, one swscale converter and a scratch frame for streams that need
 * converting, all across calls. decodeWith (re)opens the codec whenever the sample's format
 * differs from the one it was opened with, sends the one packet and then drains every frame the
 * codec has ready, converting each on the way out.
 */
#include "media/hevc_decoder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <type_traits>

#include "media/ffmpeg_handles.h"

namespace lumenbrook {

std::optional<Rgb> rgbAt(const VideoFrame& picture, int x, int y) {
  if (!picture.valid() || x < 0 || y < 0 || x >= picture.width || y >= picture.height) return std::nullopt;
  const auto row = picture.row(y);
  // Bytes are stored blue, green, red, so red sits two bytes past the pixel's start.
  const std::size_t at = static_cast<std::size_t>(x) * VideoFrame::bytesPerPixel;
  return Rgb{row[at + 2], row[at + 1], row[at]};
}

bool YuvPicture::valid() const {
  if (!pixels || width <= 0 || height <= 0) return false;
  // Rounded up, so an odd size still covers its last column: width 5 gives chroma width 3.
  const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const Plane& plane = planes[p];
    if (plane.width != (p == 0 ? width : chromaWidth) || plane.height != (p == 0 ? height : chromaHeight)) return false;
    const auto rowBytes = static_cast<std::size_t>(plane.width);
    if (plane.stride < rowBytes || plane.offset > pixels->size()) return false;
    const std::size_t room = pixels->size() - plane.offset;  // the last row needs only its own bytes
    // Same as room >= (height - 1) * stride + rowBytes, written as a division so it cannot
    // overflow. Width 4, stride 4, height 3, offset 0: 12 bytes give (12 - 4) / 4 = 2 and pass; 11
    // bytes give 1 and fail.
    if (room < rowBytes || (room - rowBytes) / plane.stride < static_cast<std::size_t>(plane.height) - 1) return false;
  }
  return true;
}

std::optional<std::array<std::uint8_t, 3>> yuvAt(const YuvPicture& picture, int x, int y) {
  if (!picture.valid() || x < 0 || y < 0 || x >= picture.width || y >= picture.height) return std::nullopt;
  // Each chroma sample covers a 2x2 block, so pixel (5, 3) reads U and V at (2, 1).
  const auto ux = static_cast<std::size_t>(x / 2);
  return std::array<std::uint8_t, 3>{picture.row(0, y)[static_cast<std::size_t>(x)], picture.row(1, y / 2)[ux],
                                     picture.row(2, y / 2)[ux]};
}

namespace {

YuvMatrix declaredMatrix(const AVFrame& f) {
  // Only an explicit BT.709 tag picks BT.709; unspecified, SMPTE 170M and every other tag fall
  // back to BT.601.
  return f.colorspace == AVCOL_SPC_BT709 ? YuvMatrix::bt709 : YuvMatrix::bt601;
}

int swsMatrix(YuvMatrix matrix) { return matrix == YuvMatrix::bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601; }

}  // namespace

// From swscale's own table, so that both ways of drawing show the same colours. Its entries
// are for limited range (chroma scaled by 255/224); full range undoes that scale.
YuvToRgb yuvToRgb(YuvMatrix matrix, bool fullRange) {
  // The table is 16.16 fixed point, hence the division by 65536.
  const int* table = sws_getCoefficients(swsMatrix(matrix));
  const float scale = fullRange ? 224.0f / 255.0f : 1.0f;
  const float crv = static_cast<float>(table[0]) / 65536.0f * scale;
  const float cbu = static_cast<float>(table[1]) / 65536.0f * scale;
  const float cgu = static_cast<float>(table[2]) / 65536.0f * scale;
  const float cgv = static_cast<float>(table[3]) / 65536.0f * scale;
  const float ys = fullRange ? 1.0f : 255.0f / 219.0f;
  // Limited range stretches Y by 255/219 and moves 16 to zero.
  const float yo = fullRange ? 0.0f : -16.0f / 255.0f * ys;
  const float mid = 128.0f / 255.0f;
  YuvToRgb m;
  m.rows = {{{ys, 0.0f, crv}, {ys, -cgu, -cgv}, {ys, cbu, 0.0f}}};
  // Chroma is centred on 128, so each row's chroma terms at the centre are folded into the offset;
  // green's terms are negative in the rows, so its offset adds them back.
  m.offset = {yo - crv * mid, yo + (cgu + cgv) * mid, yo - cbu * mid};
  return m;
}

struct HevcDecoder::State {
  std::shared_ptr<const VideoFormat> format;  // what `codec` was opened with
  ffmpeg::CodecContextPtr codec;
  ffmpeg::PacketPtr packet{av_packet_alloc()};
  ffmpeg::FramePtr frame{av_frame_alloc()};
  ffmpeg::SwsPtr sws;
  ffmpeg::FramePtr converted;  // planes of a stream not in 8-bit 4:2:0, brought to it

  bool open(const std::shared_ptr<const VideoFormat>& next) {
    // Reset first, so a failed open leaves no codec and decodeWith tries to open again on the next
    // sample; `format` is recorded even then.
    codec.reset();
    format = next;
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    if (!decoder || !next) return false;
    ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(decoder));
    if (!ctx) return false;
    Bytes extradata;
    for (const auto& set : next->parameterSets) {
      // Parameter sets go in as Annex-B, each behind a four-byte start code; av_mallocz leaves the
      // padding FFmpeg reads past the end zeroed.
      append(extradata, std::array<std::uint8_t, 4>{0, 0, 0, 1});
      append(extradata, set);
    }
    ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata) return false;
    std::copy(extradata.begin(), extradata.end(), ctx->extradata);
    ctx->extradata_size = static_cast<int>(extradata.size());
    // Frame threads would hold pictures back by a frame each; slices keep one in, one out.
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_type = FF_THREAD_SLICE;
    // Zero lets FFmpeg pick the number of slice threads.
    ctx->thread_count = 0;
    if (avcodec_open2(ctx.get(), decoder, nullptr) < 0) return false;
    codec = std::move(ctx);
    return true;
  }

  std::optional<VideoFrame> toBgra(const AVFrame& f) {
    if (f.width <= 0 || f.height <= 0) return std::nullopt;
    const auto format = static_cast<AVPixelFormat>(f.format);
    const int matrix = swsMatrix(declaredMatrix(f));
    const bool fullRange = f.color_range == AVCOL_RANGE_JPEG;
    if (!ffmpeg::fitConverter(sws, f.width, f.height, format, f.width, f.height, AV_PIX_FMT_BGRA, matrix, fullRange)) {
      return std::nullopt;
    }
    const std::size_t stride = static_cast<std::size_t>(f.width) * VideoFrame::bytesPerPixel;
    auto pixels = std::make_shared<Bytes>(stride * static_cast<std::size_t>(f.height));
    std::uint8_t* dst[4] = {pixels->data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {static_cast<int>(stride), 0, 0, 0};
    // sws_scale returns the height it wrote, so anything short of the full picture counts as
    // failure.
    if (sws_scale(sws.get(), f.data, f.linesize, 0, f.height, dst, dstStride) != f.height) return std::nullopt;
    // The timestamp decodeWith put on the packet comes back here; a missing best-effort time falls
    // back to pts, and negatives become 0.
    const std::int64_t pts = f.best_effort_timestamp != AV_NOPTS_VALUE ? f.best_effort_timestamp : f.pts;
    return VideoFrame{std::move(pixels), f.width, f.height, stride, static_cast<std::uint64_t>(std::max<std::int64_t>(pts, 0))};
  }

  // Copied out with tight rows: the decoder reuses its frames, and tight rows upload as they are.
  std::optional<YuvPicture> toPlanes(const AVFrame& decoded) {
    if (decoded.width <= 0 || decoded.height <= 0) return std::nullopt;
    const YuvMatrix matrix = declaredMatrix(decoded);
    const bool fullRange = decoded.color_range == AVCOL_RANGE_JPEG;
    const AVFrame* f = &decoded;
    const auto format = static_cast<AVPixelFormat>(decoded.format);
    // YUVJ420P is the full-range form of the same layout and is copied as it is; any other layout
    // (10-bit, 4:2:2, ...) is scaled into `converted` first.
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
      if (!converted) converted.reset(av_frame_alloc());
      if (!converted) return std::nullopt;
      // Drops the last picture's buffers so av_frame_get_buffer allocates afresh for this size.
      av_frame_unref(converted.get());
      converted->width = decoded.width;
      converted->height = decoded.height;
      converted->format = AV_PIX_FMT_YUV420P;
      if (av_frame_get_buffer(converted.get(), 0) < 0) return std::nullopt;
      if (!ffmpeg::fitConverter(sws, decoded.width, decoded.height, format, decoded.width, decoded.height,
                                AV_PIX_FMT_YUV420P, swsMatrix(matrix), fullRange) ||
          sws_scale(sws.get(), decoded.data, decoded.linesize, 0, decoded.height, converted->data,
                    converted->linesize) != decoded.height) {
        return std::nullopt;
      }
      f = converted.get();
    }
    YuvPicture picture;
    picture.width = f->width;
    picture.height = f->height;
    picture.matrix = matrix;
    picture.fullRange = fullRange;
    const std::int64_t pts = decoded.best_effort_timestamp != AV_NOPTS_VALUE ? decoded.best_effort_timestamp : decoded.pts;
    picture.ptsMicros = static_cast<std::uint64_t>(std::max<std::int64_t>(pts, 0));
    std::size_t size = 0;
    // Planes are laid end to end with stride equal to width: 5x3 gives Y 15 bytes at 0, U 6 at 15,
    // V 6 at 21, 27 in all.
    for (std::size_t p = 0; p < 3; ++p) {
      auto& plane = picture.planes[p];
      plane.width = p == 0 ? f->width : (f->width + 1) / 2;
      plane.height = p == 0 ? f->height : (f->height + 1) / 2;
      plane.stride = static_cast<std::size_t>(plane.width);
      plane.offset = size;
      size += plane.stride * static_cast<std::size_t>(plane.height);
    }
    auto pixels = std::make_shared<Bytes>(size);
    for (std::size_t p = 0; p < 3; ++p) {
      const auto& plane = picture.planes[p];
      for (int y = 0; y < plane.height; ++y) {
        // Copied row by row because FFmpeg's linesize may be wider than the plane.
        const std::uint8_t* from = f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p];
        std::copy(from, from + plane.width, pixels->data() + plane.offset + static_cast<std::size_t>(y) * plane.stride);
      }
    }
    picture.pixels = std::move(pixels);
    return picture;
  }
};

HevcDecoder::HevcDecoder() : state_(std::make_unique<State>()) {}
HevcDecoder::~HevcDecoder() = default;
HevcDecoder::HevcDecoder(HevcDecoder&&) noexcept = default;
HevcDecoder& HevcDecoder::operator=(HevcDecoder&&) noexcept = default;

template <class Picture>
std::vector<Picture> HevcDecoder::decodeWith(const VideoSample& sample) {
  std::vector<Picture> pictures;
  // A moved-from decoder has no state and gives nothing.
  if (!state_) return pictures;  // moved from
  State& s = *state_;
  // av_new_packet takes an int size, hence the INT_MAX bound.
  if (!sample.format || sample.data.empty() || sample.data.size() > static_cast<std::size_t>(INT_MAX)) return pictures;
  if (!s.packet || !s.frame) return pictures;
  // Pointer equality avoids comparing contents when the same format object comes back.
  const bool sameFormat = s.format && (s.format == sample.format || *s.format == *sample.format);
  if (!sameFormat || !s.codec) {
    if (!s.open(sample.format)) return pictures;
  }

  if (av_new_packet(s.packet.get(), static_cast<int>(sample.data.size())) < 0) return pictures;
  std::copy(sample.data.begin(), sample.data.end(), s.packet->data);
  s.packet->pts = sample.ptsMicros;
  const int sent = avcodec_send_packet(s.codec.get(), s.packet.get());
  // Unreferenced whether or not the send succeeded, so the packet is empty for the next call.
  av_packet_unref(s.packet.get());
  if (sent < 0) return pictures;
  // Drains until the codec has nothing more; a frame that fails conversion is dropped while later
  // ones are still returned.
  while (avcodec_receive_frame(s.codec.get(), s.frame.get()) == 0) {
    std::optional<Picture> picture;
    if constexpr (std::is_same_v<Picture, YuvPicture>) {
      picture = s.toPlanes(*s.frame);
    } else {
      picture = s.toBgra(*s.frame);
    }
    if (picture) pictures.push_back(std::move(*picture));
    // Frees the decoder's picture before the frame is reused by the next receive.
    av_frame_unref(s.frame.get());
  }
  return pictures;
}

std::vector<VideoFrame> HevcDecoder::decode(const VideoSample& sample) { return decodeWith<VideoFrame>(sample); }

std::vector<YuvPicture> HevcDecoder::decodePlanes(const VideoSample& sample) {
  return decodeWith<YuvPicture>(sample);
}

}  // namespace lumenbrook
