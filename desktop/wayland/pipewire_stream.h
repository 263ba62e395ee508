#pragma once
// A consumer of one PipeWire video node: asks for BGRx (or BGRA) pictures of exactly
// `width` x `height`, at most `maxFps` a second, in shared-memory buffers, and hands every
// picture that carries pixels over as a frame copied out of PipeWire's buffer. Buffers that
// only move the cursor (empty chunks) and corrupted ones are skipped.
//
// Threads: its own PipeWire loop thread ("pipewire") runs `onFrame`. Construction and
// destruction from any other thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/util/result.h"
#include "core/video/video_frame.h"

namespace lumenbrook {

class PipeWireStream {
 public:
  using OnFrame = std::function<void(VideoFrame frame)>;

  struct Options {
    std::uint32_t node = 0;
    int width = 0, height = 0;
    int maxFps = 60;
    // An open connection to a PipeWire daemon (the portal's remote) handed over, or -1 for the
    // session's own daemon.
    int remoteFd = -1;
    // Frames are stamped with microseconds since `origin`.
    std::chrono::steady_clock::time_point origin{};
    OnFrame onFrame;
  };

  // Connects to the daemon and to the node; the error says which step failed. Pictures start
  // once the producer has agreed a format.
  [[nodiscard]] static Result<std::unique_ptr<PipeWireStream>, std::string> open(Options options);
  // Disconnects; once it returns onFrame is not running and does not run again.
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  struct State;

 private:
  explicit PipeWireStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lumenbrook
