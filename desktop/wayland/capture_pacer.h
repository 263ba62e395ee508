#pragma once
// When the capture thread of a compositor stream hands a picture on. The compositor sends
// pictures only when the screen changes, at up to the stream's rate: the pacer passes each new
// one on at the next tick of the stream's rhythm, repeats the last one at a low steady rate
// while nothing changes (the encoder and the phone's loss recovery want frames), and asks for
// the stream to be made again when its first picture is overdue (a compositor stream
// sometimes never starts). A value: the capture thread owns it and passes the time in.

#include <chrono>

#include "core/video/frame_rhythm.h"

namespace lumenbrook {

struct CaptureTiming {
  // A stream without a picture this long after it was made is made again.
  std::chrono::nanoseconds firstFrame = std::chrono::seconds(4);
  // While nothing changes, the last picture goes out again this often.
  std::chrono::nanoseconds repeat = std::chrono::milliseconds(200);
};

class CapturePacer {
 public:
  using TimePoint = FrameRhythm::TimePoint;
  enum class Action { wait, deliverNew, repeatLast, recreate };

  // A stream made at `now`, ticking `fps` times a second.
  CapturePacer(CaptureTiming timing, int fps, TimePoint now) : timing_(timing), fps_(fps) { remade(now); }

  // The stream was made again at `now`: its first picture is awaited afresh.
  void remade(TimePoint now) {
    made_ = now;
    delivered_ = false;
    rhythm_.restart(now, fps_);
  }

  // When the next tick is due.
  TimePoint due() const { return rhythm_.due(); }

  // The tick due at `now`; `fresh` says whether a picture came since the last tick. After
  // recreate, the owner makes the stream again and calls remade().
  Action tick(TimePoint now, bool fresh) {
    rhythm_.advance(now);
    if (fresh) {
      delivered_ = true;
      last_ = now;
      return Action::deliverNew;
    }
    if (!delivered_) {
      return now - made_ < timing_.firstFrame ? Action::wait : Action::recreate;
    }
    if (now - last_ < timing_.repeat) return Action::wait;
    last_ = now;
    return Action::repeatLast;
  }

 private:
  CaptureTiming timing_;
  int fps_;
  FrameRhythm rhythm_;
  TimePoint made_{}, last_{};
  bool delivered_ = false;
};

}  // namespace lumenbrook
