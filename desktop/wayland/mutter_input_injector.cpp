#include "desktop/wayland/mutter_input_injector.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "desktop/wayland/mutter_session.h"
#include "desktop/x11/mac_keysyms.h"

namespace lumenbrook {
namespace {

constexpr std::uint64_t commandFlag = 0x100000;

// Zoom: a 10% pinch arrives as 20 units and one Control+wheel click zooms about 10% in
// browsers and viewers; 5 clicks per event already zoom by half (as on X11).
constexpr std::int32_t zoomUnitsPerClick = 20;
constexpr std::int32_t zoomClickLimit = 5;
// Smooth scrolling is in pixels, as the phone's points are; one report carries at most a
// screenful of finger travel.
constexpr double scrollLimit = 1000;

// UTF-16 to code points; an unpaired surrogate becomes U+FFFD.
std::vector<char32_t> codePoints(const std::u16string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    out.push_back(c);
  }
  return out;
}

// Line ends are Return (libxkbcommon would give Linefeed, which no key carries); other
// control characters would press function keys and type nothing.
std::uint32_t textKeysym(char32_t c) {
  if (c == U'\n' || c == U'\r') return XKB_KEY_Return;
  if (c == U'\t') return XKB_KEY_Tab;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return XKB_KEY_NoSymbol;
  return xkb_utf32_to_keysym(c);
}

}  // namespace

MutterInputInjector::MutterInputInjector(CurrentSession current, PointerMoved moved)
    : current_(std::move(current)), moved_(std::move(moved)), zoom_(zoomUnitsPerClick, zoomClickLimit) {}

MutterInputInjector::~MutterInputInjector() { releaseAll(); }

void MutterInputInjector::post(const HostEvent& e) {
  std::shared_ptr<MutterSession> s = current_ ? current_() : nullptr;
  if (!s) return;
  if (e.type != HostEvent::Type::scrollWheel) endScroll(*s);
  switch (e.type) {
    case HostEvent::Type::leftMouseDown:
    case HostEvent::Type::leftMouseUp:
    case HostEvent::Type::rightMouseDown:
    case HostEvent::Type::rightMouseUp:
    case HostEvent::Type::mouseMoved:
    case HostEvent::Type::leftMouseDragged:
    case HostEvent::Type::rightMouseDragged: mouse(*s, e); break;
    case HostEvent::Type::scrollWheel: scroll(*s, e); break;
    case HostEvent::Type::keyDown: keyDown(*s, e); break;
    case HostEvent::Type::keyUp: keyUp(*s, e); break;
  }
}

void MutterInputInjector::mouse(MutterSession& s, const HostEvent& e) {
  if (std::isfinite(e.location.x) && std::isfinite(e.location.y)) {
    s.pointerMotion(e.location.x, e.location.y);
    if (moved_) moved_(e.location);
  }
  switch (e.type) {
    case HostEvent::Type::leftMouseDown: button(s, BTN_LEFT, true, e.flags); break;
    case HostEvent::Type::leftMouseUp: button(s, BTN_LEFT, false, e.flags); break;
    case HostEvent::Type::rightMouseDown: button(s, BTN_RIGHT, true, e.flags); break;
    case HostEvent::Type::rightMouseUp: button(s, BTN_RIGHT, false, e.flags); break;
    default: break;  // motion, also while dragging
  }
}

void MutterInputInjector::button(MutterSession& s, int code, bool down, const std::optional<std::uint64_t>& flags) {
  std::vector<std::uint32_t> modifiers = flags ? MacKeysyms::modifierKeysyms(*flags) : std::vector<std::uint32_t>{};
  hold(s, modifiers);
  // A release goes out even when not held here: the desktop may hold it from an earlier phone.
  s.pointerButton(code, down);
  if (down) {
    heldButtons_.insert(code);
  } else {
    heldButtons_.erase(code);
  }
  drop(s, modifiers);
}

// Wheel values carry the Mac's sign: positive wheel1 scrolls up, positive wheel2 left;
// the compositor's axes grow down and right.
void MutterInputInjector::scroll(MutterSession& s, const HostEvent& e) {
  const bool isZoom = e.wheelCount == 1 && e.flags && (*e.flags & commandFlag);
  if (isZoom) {
    endScroll(s);
    std::int32_t up = zoom_.add(e.wheel1);
    if (up == 0) return;
    std::vector<std::uint32_t> modifiers = MacKeysyms::modifierKeysyms(*e.flags);
    hold(s, modifiers);
    s.pointerAxisDiscrete(0, -up);
    drop(s, modifiers);
    return;
  }
  double dy = -std::clamp<double>(e.wheel1, -scrollLimit, scrollLimit);
  double dx = e.wheelCount >= 2 ? -std::clamp<double>(e.wheel2, -scrollLimit, scrollLimit) : 0;
  if (dx == 0 && dy == 0) return;
  s.pointerAxis(dx, dy, MutterSession::axisSourceFinger);
  scrolling_ = true;
}

void MutterInputInjector::endScroll(MutterSession& s) {
  if (!scrolling_) return;
  s.pointerAxis(0, 0, MutterSession::axisSourceFinger | MutterSession::axisFinish);
  scrolling_ = false;
}

void MutterInputInjector::hold(MutterSession& s, const std::vector<std::uint32_t>& keysyms) {
  for (std::uint32_t k : keysyms) {
    if (heldModifiers_[k]++ == 0) s.keysym(k, true);
  }
}

void MutterInputInjector::drop(MutterSession& s, const std::vector<std::uint32_t>& keysyms) {
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) {
    auto held = heldModifiers_.find(*it);
    if (held == heldModifiers_.end()) continue;
    if (--held->second == 0) {
      s.keysym(*it, false);
      heldModifiers_.erase(held);
    }
  }
}

void MutterInputInjector::keyDown(MutterSession& s, const HostEvent& e) {
  if (!e.flags) {
    if (e.unicodeText) typeText(s, *e.unicodeText);
    return;
  }
  // Auto-repeat: the earlier press is released first, so that each press has one release.
  if (pressedKeys_.count(e.keyCode)) keyUp(s, e);
  auto keysym = MacKeysyms::keysym(e.keyCode);
  if (!keysym) return;
  std::vector<std::uint32_t> modifiers = MacKeysyms::modifierKeysyms(*e.flags);
  // A modifier key pressed as itself is not held as its own modifier as well.
  std::erase(modifiers, *keysym);
  hold(s, modifiers);
  s.keysym(*keysym, true);
  pressedKeys_[e.keyCode] = {*keysym, std::move(modifiers)};
}

void MutterInputInjector::keyUp(MutterSession& s, const HostEvent& e) {
  if (!e.flags) return;  // typed text has nothing to release
  auto it = pressedKeys_.find(e.keyCode);
  if (it == pressedKeys_.end()) return;
  s.keysym(it->second.keysym, false);
  drop(s, it->second.modifiers);
  pressedKeys_.erase(it);
}

void MutterInputInjector::typeText(MutterSession& s, const std::u16string& text) {
  std::vector<char32_t> points = codePoints(text);
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i] == U'\n' && i > 0 && points[i - 1] == U'\r') continue;  // CR LF: one Return
    std::uint32_t keysym = textKeysym(points[i]);
    if (keysym == XKB_KEY_NoSymbol) continue;
    // The compositor picks the key and the shift level that carry the keysym.
    s.keysym(keysym, true);
    s.keysym(keysym, false);
  }
}

void MutterInputInjector::releaseAll() {
  std::shared_ptr<MutterSession> s = current_ ? current_() : nullptr;
  if (s) {
    endScroll(*s);
    for (const auto& [code, key] : pressedKeys_) s->keysym(key.keysym, false);
    for (int b : heldButtons_) s->pointerButton(b, false);
    for (const auto& [keysym, holders] : heldModifiers_) s->keysym(keysym, false);
  }
  pressedKeys_.clear();
  heldButtons_.clear();
  heldModifiers_.clear();
  scrolling_ = false;
  zoom_ = WheelAccumulator{zoomUnitsPerClick, zoomClickLimit};
}

}  // namespace lumenbrook
