#pragma once
// Which slots of a captured stream grab a picture. A capture wakes at every slot of the full
// rate and tells the pacer whether the picture may have changed since its last grab (damage
// in the captured area, the pointer moved over it, a new cursor image): every slot grabs from
// the first change on until `settleFrames` grabs in a row saw none; then the stream is idle
// and grabs only `idleFps` times a second, on the first slot an idle period after the last, until
// the next change, whose slot grabs at once. The X11 capture feeds it from XDamage, a
// PipeWire stream from its buffers' damage. A value: its owner's thread passes the time in.

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/video/frame_rhythm.h"
#include "core/video/reassembler.h"

namespace lumenbrook {

struct IdlePacing {
  // The phone's reassembler measures progress in frame ids, not time: it gives a missing
  // frame up once `window` newer ids arrived (8 on the reference phone) and repeats a keyframe
  // request every keyframeRetryFrames (30) ids, so at the idle rate a loss takes fps/idleFps
  // times longer to repair. A loss at idle leaves the phone showing the unchanged picture, and
  // the first change brings the full rate and full-rate repair back, so idle repair may be
  // slow: at 3 frames a second a lost frame is given up within 2.7 s and a lost keyframe asked
  // for again within 10 s, while an unchanged 1280x720 screen costs the host under 5 % of a
  // core (each grab is converted and encoded; 5 a second measured 7 %).
  int idleFps = 3;
  // Full-rate frames after the last change: the frames that carry a change's picture are the
  // ones whose loss the phone must see and repair quickly, so the full rate lasts long enough
  // for a loss to be given up (at most the window) and a keyframe asked for twice.
  int settleFrames = 2 * static_cast<int>(Reassembler::keyframeRetryFrames);
};

class IdlePacer {
 public:
  using TimePoint = FrameRhythm::TimePoint;

  explicit IdlePacer(IdlePacing pacing = {});

  // Slot 0 at `origin`, then `fps` slots a second; the first slot grabs and the stream
  // starts at the full rate, as after a change.
  void restart(TimePoint origin, int fps);

  // When the next slot is due.
  TimePoint due() const { return rhythm_.due(); }

  // The due slot runs at `now` (not before due()); `changed`: whether the picture may differ
  // from the one last grabbed. Returns whether this slot grabs. Late slots are not made up
  // for (FrameRhythm).
  [[nodiscard]] bool slot(TimePoint now, bool changed);

  // The next slot grabs and the full rate lasts as after a change, though the picture may
  // be the same: the phone is repairing a loss, which advances with every frame it receives.
  void wake();

  // Whether the stream runs at the idle rate now.
  bool idle() const { return quietGrabs_ >= pacing_.settleFrames; }

  const IdlePacing& pacing() const { return pacing_; }

 private:
  IdlePacing pacing_;
  FrameRhythm rhythm_;
  int fps_ = 1;
  std::optional<TimePoint> lastGrab_;  // when the last grab ran
  int quietGrabs_ = 0;                 // grabs since the last change, counted up to settleFrames
  bool woken_ = false;                 // wake() since the last slot
};

}  // namespace lumenbrook
