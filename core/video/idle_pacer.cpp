#include "core/video/idle_pacer.h"

#include <algorithm>
#include <utility>

namespace lumenbrook {

IdlePacer::IdlePacer(IdlePacing pacing) : pacing_(pacing) {
  pacing_.idleFps = std::max(pacing_.idleFps, 1);
  pacing_.settleFrames = std::max(pacing_.settleFrames, 0);
}

void IdlePacer::restart(TimePoint origin, int fps) {
  fps_ = std::max(fps, 1);
  rhythm_.restart(origin, fps_);
  lastGrab_.reset();
  quietGrabs_ = 0;
  woken_ = false;
}

void IdlePacer::wake() {
  woken_ = true;
  quietGrabs_ = 0;
}

bool IdlePacer::slot(TimePoint now, bool changed) {
  rhythm_.advance(now);
  changed = changed || std::exchange(woken_, false);
  bool grab = !lastGrab_ || changed || !idle() || fps_ <= pacing_.idleFps;
  if (!grab) {
    // Half a slot early counts: a grab that ran a little late must not push the next one a
    // whole slot further, and an idle period need not be a whole number of slots.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / pacing_.idleFps);
    const auto halfSlot = std::chrono::nanoseconds(500'000'000 / fps_);
    grab = now - *lastGrab_ >= period - halfSlot;
  }
  if (changed) quietGrabs_ = 0;
  if (!grab) return false;
  lastGrab_ = now;
  if (!changed && quietGrabs_ < pacing_.settleFrames) ++quietGrabs_;
  return true;
}

}  // namespace lumenbrook
