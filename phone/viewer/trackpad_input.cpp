/*
 * Filters one widget's Qt events and turns them into the phone's input events. Pointer, button,
 * wheel, touch and gesture events drive a TrackpadInterpreter, whose output reaches sink_ through
 * Forward, while keys go through KeyMap straight to sink_. In relative mode each mouse position
 * becomes a delta from the previous one. In absolute mode pointAt turns it into a delta from where
 * the pointer was last sent, after first parking the pointer in the top left corner. A change of
 * the computer's size or of the mode forgets that sent position, so the next point parks the
 * pointer again.
 */
#include "phone/viewer/trackpad_input.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QTouchEvent>
#include <QWheelEvent>
#include <QWidget>

#include "core/input/input_mapper.h"
#include "core/input/key_map.h"

namespace lumenbrook {
namespace {

// Finger travel, in points, below which a touch is still a tap.
constexpr double kTapSlop = 6.0;
// Qt's angle delta of one wheel notch (eighths of a degree).
constexpr int kNotch = 120;

// The remaining Settings fields keep their defaults.
TrackpadInterpreter::Settings mouseSettings() {
  TrackpadInterpreter::Settings s;
  s.speed = 1.0;
  s.acceleration = 0.0;
  return s;
}

// Keypad Enter counts as Return, and Backtab counts as Tab; key() adds the Shift that Backtab
// implies.
std::optional<KeyMap::Special> special(int key) {
  using S = KeyMap::Special;
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return S::returnKey;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return S::tab;
    case Qt::Key_Backspace: return S::deleteKey;
    case Qt::Key_Escape: return S::escape;
    case Qt::Key_Delete: return S::forwardDelete;
    case Qt::Key_Home: return S::home;
    case Qt::Key_End: return S::end;
    case Qt::Key_PageUp: return S::pageUp;
    case Qt::Key_PageDown: return S::pageDown;
    case Qt::Key_Left: return S::left;
    case Qt::Key_Right: return S::right;
    case Qt::Key_Up: return S::up;
    case Qt::Key_Down: return S::down;
    default: return std::nullopt;
  }
}

// Pressed alone these send nothing; they reach the computer only as modifier flags on the next
// key.
bool isModifierKey(int key) {
  return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
         key == Qt::Key_AltGr || key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == Qt::Key_CapsLock;
}

// The computer's shortcuts are typed with Ctrl, as on its own keyboard: Ctrl travels as the
// command flag, which the host turns back into Ctrl; Meta (the Super key) as control.
std::vector<KeyMap::Modifier> modifiers(Qt::KeyboardModifiers m) {
  std::vector<KeyMap::Modifier> out;
  if (m & Qt::ControlModifier) out.push_back(KeyMap::Modifier::command);
  if (m & Qt::MetaModifier) out.push_back(KeyMap::Modifier::control);
  if (m & Qt::AltModifier) out.push_back(KeyMap::Modifier::option);
  if (m & Qt::ShiftModifier) out.push_back(KeyMap::Modifier::shift);
  return out;
}

// The character a key with Ctrl, Alt or Meta held stands for (Qt's text then holds a control
// character, or nothing).
std::optional<std::string> characterOf(int key) {
  // Qt's letter key codes are the uppercase letters, so they map to lowercase, and Shift travels
  // only as a flag. For example, Ctrl+Shift+C gives "c" with Shift held.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return std::string(1, static_cast<char>('a' + (key - Qt::Key_A)));
  // Other printable key codes are their own ASCII character, for example Qt::Key_Slash is "/".
  // Space is excluded.
  if (key > 0x20 && key < 0x7F) return std::string(1, static_cast<char>(key));
  return std::nullopt;
}

}  // namespace

// forward_ is declared before trackpad_, so it already exists when trackpad_ is built around it.
TrackpadInput::TrackpadInput(QWidget* widget, Sink sink)
    : QObject(widget), widget_(widget), sink_(std::move(sink)), trackpad_(forward_, mouseSettings()) {
  // Mouse tracking makes Qt send MouseMove events with no button held, so the pointer follows
  // plain hovering.
  widget_->setMouseTracking(true);
  widget_->setAttribute(Qt::WA_AcceptTouchEvents);
  widget_->setFocusPolicy(Qt::StrongFocus);
  widget_->installEventFilter(this);
}

TrackpadInput::~TrackpadInput() = default;

void TrackpadInput::setPicture(const QRectF& shownAt, const QSizeF& points) {
  // sentTo_ is in the computer's points, so only a change of that size invalidates it. A new
  // shownAt_ alone keeps it.
  if (points != points_) sentTo_.reset();
  shownAt_ = shownAt;
  points_ = points;
}

void TrackpadInput::setAbsolute(bool on) {
  absolute_ = on;
  // Dropping both positions keeps the first move after a mode switch from turning into a jump.
  sentTo_.reset();
  last_.reset();
}

void TrackpadInput::pointAt(QPointF position) {
  if (shownAt_.isEmpty() || points_.isEmpty()) return;
  // Example: with the picture at (0, 75) sized 800 by 450 and 1440 by 810 points, a mouse at (400,
  // 300) maps to (720, 405).
  const double x = (position.x() - shownAt_.left()) / shownAt_.width() * points_.width();
  const double y = (position.y() - shownAt_.top()) / shownAt_.height() * points_.height();
  const QPointF target(std::clamp(x, 0.0, points_.width() - 1), std::clamp(y, 0.0, points_.height() - 1));
  if (!sentTo_) {
    // The pointer's place is unknown: the host holds it inside the screen, so the largest
    // move up and left puts it in the top left corner.
    trackpad_.move(-InputMapper::deltaLimit, -InputMapper::deltaLimit, 0);
    sentTo_ = QPointF(0, 0);
  }
  // Sends only the difference from the last target, so a series of small moves adds up to the
  // target point.
  trackpad_.move(target.x() - sentTo_->x(), target.y() - sentTo_->y(), 0);
  sentTo_ = target;
}

void TrackpadInput::moveTo(QPointF position, double dtSeconds) {
  if (absolute_) {
    pointAt(position);
    return;
  }
  // The first move after start or Leave only records the position, so the pointer does not jump by
  // the distance the mouse travelled outside the widget.
  if (last_) trackpad_.move(position.x() - last_->x(), position.y() - last_->y(), dtSeconds);
  last_ = position;
}

bool TrackpadInput::eventFilter(QObject* watched, QEvent* event) {
  if (watched != widget_) return false;
  switch (event->type()) {
    case QEvent::MouseMove: {
      const auto& e = static_cast<const QMouseEvent&>(*event);
      if (e.source() != Qt::MouseEventNotSynthesized) return true;  // from touch: handled there
      // Timestamps are in milliseconds. For example, 1000 then 1016 give 0.016 s. The first move
      // gets 0.
      const double dt = lastTime_ ? static_cast<double>(e.timestamp() - *lastTime_) / 1000.0 : 0.0;
      lastTime_ = e.timestamp();
      moveTo(e.position(), dt);
      return true;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      const auto& e = static_cast<const QMouseEvent&>(*event);
      if (e.source() != Qt::MouseEventNotSynthesized) return true;
      moveTo(e.position(), 0);
      // The move comes first so the drag starts from the spot that was clicked.
      if (e.button() == Qt::LeftButton) trackpad_.beginDrag();
      return true;
    }
    case QEvent::MouseButtonRelease: {
      const auto& e = static_cast<const QMouseEvent&>(*event);
      if (e.source() != Qt::MouseEventNotSynthesized) return true;
      if (e.button() == Qt::LeftButton) trackpad_.endDrag();
      // The right button acts on release, as a two-finger tap.
      if (e.button() == Qt::RightButton) trackpad_.tap(2);
      return true;
    }
    case QEvent::Leave:
      // Returning false lets the widget see Leave as well.
      last_.reset();
      return false;
    case QEvent::Wheel: {
      const auto& e = static_cast<const QWheelEvent&>(*event);
      if (!e.pixelDelta().isNull()) {
        trackpad_.scroll(e.pixelDelta().x(), e.pixelDelta().y());
      } else {
        // One step per whole notch, in the delta's direction. For example, 240 gives two steps and
        // -120 gives one. A delta under one notch sends no step.
        for (int n = e.angleDelta().y() / kNotch; n != 0; n += n > 0 ? -1 : 1) trackpad_.scrollStep(n > 0);
      }
      return true;
    }
    case QEvent::NativeGesture: {
      const auto& e = static_cast<const QNativeGestureEvent&>(*event);
      // pinch receives 1 + value as its ratio.
      if (e.gestureType() == Qt::ZoomNativeGesture) trackpad_.pinch(1.0 + e.value());
      return true;
    }
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
      return touch(static_cast<const QTouchEvent&>(*event));
    case QEvent::KeyPress:
      return key(static_cast<const QKeyEvent&>(*event));
    case QEvent::KeyRelease: {
      // Presses send their releases; function keys stay the window's.
      const int k = static_cast<const QKeyEvent&>(*event).key();
      // Releases of keys that were forwarded are swallowed. Function-key releases return false, so
      // they reach the window.
      return !(k >= Qt::Key_F1 && k <= Qt::Key_F35);
    }
    default:
      return false;
  }
}

bool TrackpadInput::touch(const QTouchEvent& event) {
  const auto& points = event.points();
  if (event.type() == QEvent::TouchBegin) {
    touchMoved_ = false;
    touchFingers_ = 0;
  }
  // Keeps the most fingers seen during the touch, so a two-finger tap whose fingers lift one at a
  // time still counts as two.
  touchFingers_ = std::max(touchFingers_, static_cast<int>(points.size()));
  if (event.type() == QEvent::TouchUpdate && !points.empty()) {
    if (points.size() == 1) {
      const QPointF d = points[0].position() - points[0].lastPosition();
      if (absolute_) {
        pointAt(points[0].position());
      } else {
        trackpad_.move(d.x(), d.y(), 0);
      }
      // Manhattan distance from where the finger went down. For example, 4 right and 3 down is 7,
      // more than 6, so the touch is no longer a tap.
      touchMoved_ = touchMoved_ || (points[0].position() - points[0].pressPosition()).manhattanLength() > kTapSlop;
    } else if (points.size() == 2) {
      const QPointF now = points[1].position() - points[0].position();
      const QPointF before = points[1].lastPosition() - points[0].lastPosition();
      const double a = std::hypot(now.x(), now.y());
      const double b = std::hypot(before.x(), before.y());
      const QPointF d = ((points[0].position() - points[0].lastPosition()) +
                         (points[1].position() - points[1].lastPosition())) / 2;
      // A change of more than 1% in finger spread is a pinch, otherwise the mean motion scrolls.
      // For example, a spread going from 100 to 105 pinches by 1.05.
      if (b > 0 && std::abs(a / b - 1) > 0.01) {
        trackpad_.pinch(a / b);
      } else {
        trackpad_.scroll(d.x(), d.y());
      }
      for (const auto& p : points) {
        touchMoved_ = touchMoved_ || (p.position() - p.pressPosition()).manhattanLength() > kTapSlop;
      }
    }
  }
  // A touch that never moved past the slop is a tap with the most fingers it had.
  if (event.type() == QEvent::TouchEnd && !touchMoved_ && touchFingers_ > 0) trackpad_.tap(touchFingers_);
  return true;
}

bool TrackpadInput::key(const QKeyEvent& event) {
  const int k = event.key();
  // Returning false leaves function keys to the window.
  if (k >= Qt::Key_F1 && k <= Qt::Key_F35) return false;
  if (isModifierKey(k)) return true;
  // The keypad flag is not a modifier the computer knows, so it is removed before mapping.
  const Qt::KeyboardModifiers held = event.modifiers() & ~Qt::KeypadModifier;
  std::vector<KeyMap::Modifier> mods = modifiers(held);
  if (auto named = special(k)) {
    // A Backtab may arrive without Shift reported; Shift is added so it still reaches the computer
    // as Shift+Tab.
    if (k == Qt::Key_Backtab && !(held & Qt::ShiftModifier)) mods.push_back(KeyMap::Modifier::shift);
    for (const InputEvent& e : KeyMap::shortcut(rawValue(*named), mods)) sink_(e);
    return true;
  }
  // With Ctrl, Alt or Meta held, Qt's text is a control character or empty, so the key code is
  // mapped back to a character. Any modifiers that KeyMap needs to type that character are added
  // to the held ones, without duplicates.
  if (held & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
    const auto character = characterOf(k);
    const auto stroke = character ? KeyMap::key(*character) : std::nullopt;
    // Combinations with no mapping are swallowed, not passed to the window.
    if (!stroke) return true;
    for (KeyMap::Modifier m : KeyMap::allModifiers) {
      if ((stroke->modifiers & rawValue(m)) && std::find(mods.begin(), mods.end(), m) == mods.end()) mods.push_back(m);
    }
    for (const InputEvent& e : KeyMap::shortcut(stroke->code, mods)) sink_(e);
    return true;
  }
  const std::string text = event.text().toStdString();
  // Control characters and DEL in the text are dropped; named keys were handled above.
  if (text.empty() || static_cast<unsigned char>(text[0]) < 0x20 || text[0] == 0x7F) return true;
  for (const InputEvent& e : KeyMap::events(text)) sink_(e);
  return true;
}

}  // namespace lumenbrook
