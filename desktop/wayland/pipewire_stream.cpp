/*
 * Receives one PipeWire video node as a capture stream and turns each picture that carries pixels
 * into a VideoFrame of the requested size. open() builds the thread loop, context, core connection
 * and stream, registers the two callbacks and offers one format, with the loop locked. On the loop
 * thread, paramChanged records the negotiated size and asks for buffers, and process dequeues each
 * buffer, lets take() copy it into a pooled block and queues it back. take() hands the frame to
 * onFrame on that same thread. The destructor disconnects under the loop lock before State tears
 * everything down in reverse order.
 */
#include "desktop/wayland/pipewire_stream.h"

#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/video/frame_pool.h"

namespace lumenbrook {
namespace {

// pw_init runs once per process, however many streams are opened and from whichever threads.
void initPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

// Owns every PipeWire object of one stream and is the user data of both callbacks, so it must stay
// at a fixed address for as long as the stream can call back.
struct PipeWireStream::State {
  Options options;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::shared_ptr<FramePool> pool = FramePool::create();
  // The agreed format, on the loop thread.
  int width = 0, height = 0;

  // The loop thread is stopped first so that no callback can run while the stream, core and
  // context it uses are being destroyed.
  ~State() {
    if (loop) pw_thread_loop_stop(loop);
    if (stream) pw_stream_destroy(stream);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  static void paramChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* s = static_cast<State*>(data);
    // Only a negotiated Format parameter matters here; a null param means the format was cleared,
    // and the last size is left as it was.
    if (!param || id != SPA_PARAM_Format) return;
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
      return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    // take() reads these sizes on the same loop thread, so they need no lock.
    s->width = static_cast<int>(info.size.width);
    s->height = static_cast<int>(info.size.height);

    std::uint8_t buffer[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1];
    // Asks for 8 buffers (any count from 2 to 16 is acceptable) in memfd or plain memory, both of
    // which the CPU copy in take() can read once mapped.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    pw_stream_update_params(s->stream, params, 1);
  }

  // Handles at most one buffer per call and always returns it to the stream after copying, so
  // PipeWire can refill it.
  static void process(void* data) {
    auto* s = static_cast<State*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
    if (!b) return;
    s->take(*b->buffer);
    pw_stream_queue_buffer(s->stream, b);
  }

  void take(const spa_buffer& buffer) {
    if (buffer.n_datas < 1 || width <= 0 || height <= 0) return;
    const spa_data& d = buffer.datas[0];
    // Mutter sends buffers with no pixels when only the cursor moved.
    if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return;
    // Pixels are 4 bytes (BGRx or BGRA), and a producer stride of 0 means tightly packed rows; for
    // example, 1920 wide gives 7680 bytes a row.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    const std::size_t stride = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : rowBytes;
    const std::size_t offset = d.chunk->offset % std::max<std::uint32_t>(d.maxsize, 1);
    // The last row must end within the mapped area: at 1920x1080, stride 7680 and offset 0, that
    // is 7680*1079+7680 = 8294400 bytes, which maxsize must reach.
    if (stride < rowBytes || offset + stride * static_cast<std::size_t>(height - 1) + rowBytes > d.maxsize) return;

    const int outWidth = options.width, outHeight = options.height;
    const std::size_t outStride = static_cast<std::size_t>(outWidth) * 4;
    // The output always has the size asked for in Options, whatever size the producer negotiated.
    std::unique_ptr<Bytes> pixels = pool->take(outStride * static_cast<std::size_t>(outHeight));
    if (!pixels) return;
    const bool sameSize = width == outWidth && height == outHeight;
    // A producer that ignored the size asked for: its top-left corner, the rest black.
    if (!sameSize) std::fill(pixels->begin(), pixels->end(), std::uint8_t{0});
    const auto* src = static_cast<const std::uint8_t*>(d.data) + offset;
    // If the sizes differ, only the overlap is copied. For example, 1280x720 into 1920x1080 copies
    // 720 rows of 5120 bytes each and leaves the rest zeroed.
    const std::size_t copyBytes = std::min(rowBytes, outStride);
    for (int y = 0; y < std::min(height, outHeight); ++y) {
      std::memcpy(pixels->data() + static_cast<std::size_t>(y) * outStride,
                  src + static_cast<std::size_t>(y) * stride, copyBytes);
    }
    VideoFrame frame;
    // Turns the block into shared, read-only bytes; if that fails, the picture is dropped.
    frame.pixels = pool->share(std::move(pixels));
    if (!frame.pixels) return;
    frame.width = outWidth;
    frame.height = outHeight;
    frame.stride = outStride;
    // The timestamp is taken when the copy is made, not from the buffer's own metadata.
    frame.ptsMicros = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                     std::chrono::steady_clock::now() - options.origin)
                                                     .count());
    if (options.onFrame) options.onFrame(std::move(frame));
  }
};

// Each failure return destroys the partly built State, whose destructor stops the loop and frees
// whatever was created.
Result<std::unique_ptr<PipeWireStream>, std::string> PipeWireStream::open(Options options) {
  initPipeWire();
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  const Options& o = state->options;
  state->loop = pw_thread_loop_new("pipewire", nullptr);
  if (!state->loop) return Failure(std::string("no PipeWire loop"));
  state->context = pw_context_new(pw_thread_loop_get_loop(state->loop), nullptr, 0);
  if (!state->context) return Failure(std::string("no PipeWire context"));
  // From this point the loop thread runs, so every stream call below is made with the loop lock
  // held.
  if (pw_thread_loop_start(state->loop) < 0) return Failure(std::string("the PipeWire loop does not start"));

  pw_thread_loop_lock(state->loop);
  auto unlock = [&] { pw_thread_loop_unlock(state->loop); };
  // A remote fd that was handed over is used for the connection; otherwise the default daemon is
  // used.
  state->core = o.remoteFd >= 0 ? pw_context_connect_fd(state->context, o.remoteFd, nullptr, 0)
                                : pw_context_connect(state->context, nullptr, 0);
  if (!state->core) {
    unlock();
    return Failure("cannot connect to PipeWire: " + std::string(std::strerror(errno)));
  }
  state->stream = pw_stream_new(state->core, "lumenbrook-capture",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!state->stream) {
    unlock();
    return Failure(std::string("no PipeWire stream"));
  }
  // One event table serves every stream; each stream tells its callbacks apart through the State
  // pointer passed as user data.
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.param_changed = &State::paramChanged;
    e.process = &State::process;
    return e;
  }();
  pw_stream_add_listener(state->stream, &state->listener, &events, state.get());

  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // The size is fixed to the requested one, a framerate of 0/1 asks for a variable rate, and the
  // maximum rate may be anything from 1 to fps, with fps preferred (fps is clamped to 1..240).
  spa_rectangle size = SPA_RECTANGLE(static_cast<std::uint32_t>(o.width), static_cast<std::uint32_t>(o.height));
  spa_fraction none = SPA_FRACTION(0, 1);
  const auto fps = static_cast<std::uint32_t>(std::clamp(o.maxFps, 1, 240));
  spa_fraction maxRate = SPA_FRACTION(fps, 1), minRate = SPA_FRACTION(1, 1);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none),
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &minRate, &maxRate)));
  // MAP_BUFFERS makes memfd buffers readable through data.data, which take() depends on.
  int r = pw_stream_connect(state->stream, PW_DIRECTION_INPUT, o.node,
                            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                            params, 1);
  unlock();
  if (r < 0) return Failure("cannot connect to PipeWire node " + std::to_string(o.node) + ": " + std::strerror(-r));
  return std::unique_ptr<PipeWireStream>(new PipeWireStream(std::move(state)));
}

PipeWireStream::PipeWireStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Disconnecting under the lock stops new process calls; the reset then stops and joins the loop
// thread, so onFrame is finished once this returns.
PipeWireStream::~PipeWireStream() {
  pw_thread_loop_lock(state_->loop);
  pw_stream_disconnect(state_->stream);
  pw_thread_loop_unlock(state_->loop);
  state_.reset();
}

}  // namespace lumenbrook
