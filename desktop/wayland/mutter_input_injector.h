#pragma once
// Replays host events through a Mutter remote-desktop session: absolute pointer motion in the
// virtual monitor's pixels, evdev buttons, scrolling as smooth finger scrolling (the gesture
// ended when other input follows or everything is released), zoom as Control + wheel clicks,
// and keys and text as keysyms, which the compositor types with whatever key of its layout
// carries them. Events go to whichever session runs the current stream; with none they are
// dropped.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/input_injector.h"
#include "desktop/x11/wheel_accumulator.h"

namespace lumenbrook {

class MutterSession;

class MutterInputInjector final : public InputInjector {
 public:
  using CurrentSession = std::function<std::shared_ptr<MutterSession>()>;
  using PointerMoved = std::function<void(Point)>;

  // `current` gives the session to post to now (or null); `moved` learns every position the
  // pointer is sent to.
  MutterInputInjector(CurrentSession current, PointerMoved moved);
  ~MutterInputInjector() override;

  void post(const HostEvent& event) override;
  void releaseAll() override;

 private:
  void mouse(MutterSession& s, const HostEvent& e);
  void button(MutterSession& s, int code, bool down, const std::optional<std::uint64_t>& flags);
  void scroll(MutterSession& s, const HostEvent& e);
  void keyDown(MutterSession& s, const HostEvent& e);
  void keyUp(MutterSession& s, const HostEvent& e);
  void typeText(MutterSession& s, const std::u16string& text);
  void hold(MutterSession& s, const std::vector<std::uint32_t>& keysyms);
  void drop(MutterSession& s, const std::vector<std::uint32_t>& keysyms);
  void endScroll(MutterSession& s);

  CurrentSession current_;
  PointerMoved moved_;
  // Keys held, by Mac key code: the keysym pressed and the modifier keysyms it holds.
  struct PressedKey {
    std::uint32_t keysym = 0;
    std::vector<std::uint32_t> modifiers;
  };
  std::map<std::uint16_t, PressedKey> pressedKeys_;
  std::map<std::uint32_t, int> heldModifiers_;  // keysym -> holders
  std::set<int> heldButtons_;
  bool scrolling_ = false;  // a smooth-scroll gesture is open
  WheelAccumulator zoom_;
};

}  // namespace lumenbrook
