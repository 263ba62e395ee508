#pragma once
// The picture as a trackpad and the window's keyboard: Qt's mouse, touch, wheel, gesture and
// key events on one widget become the phone's input events, through TrackpadInterpreter and
// KeyMap, as a phone makes them.
//
//   mouse motion / one finger    pointer deltas (1:1 in points, no acceleration: the desktop
//                                mouse already has its own)
//   left button held             a drag (left press, motion, left release); a click is both
//   right button / two-finger tap   right click        one-finger tap   left click
//   wheel: pixel deltas          two-finger scroll; wheel notches scroll one step each
//   pinch (native gesture)       zoom
//   keys                         text through KeyMap::events, and shortcuts (with Ctrl, Alt
//                                or Meta, or a named key) through KeyMap::shortcut
//
// Pointing directly: with setAbsolute(true) the pointer is first pushed into the picture's
// top left corner (the host holds it inside the screen), then every mouse position becomes
// the deltas that take the pointer from where it was sent last to the same spot on the
// picture. Function keys are left to the window (F2, F11).
//
// Threading: the widget's (GUI) thread; events go to `sink` synchronously, in order.

#include <functional>
#include <optional>

#include <QObject>
#include <QPointF>
#include <QRectF>

#include "core/input/input_sink.h"
#include "core/input/trackpad_interpreter.h"
#include "core/messages/input_event.h"

class QKeyEvent;
class QTouchEvent;

namespace lumenbrook {

class TrackpadInput final : public QObject {
  Q_OBJECT
 public:
  using Sink = std::function<void(const InputEvent&)>;

  // Filters `widget`'s events (installed here, and removed when either goes away).
  TrackpadInput(QWidget* widget, Sink sink);
  ~TrackpadInput() override;

  // Where the picture is drawn in the widget and its size in the computer's points; both
  // are needed for pointing directly.
  void setPicture(const QRectF& shownAt, const QSizeF& points);
  void setAbsolute(bool on);
  bool absolute() const { return absolute_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Forward final : public InputSink {
   public:
    explicit Forward(TrackpadInput& owner) : owner_(owner) {}
    void send(const InputEvent& event) override { owner_.sink_(event); }

   private:
    TrackpadInput& owner_;
  };

  void pointAt(QPointF position);
  void moveTo(QPointF position, double dtSeconds);
  bool key(const QKeyEvent& event);
  bool touch(const QTouchEvent& event);

  QWidget* widget_;
  Sink sink_;
  Forward forward_{*this};
  TrackpadInterpreter trackpad_;
  bool absolute_ = false;
  QRectF shownAt_;
  QSizeF points_;
  std::optional<QPointF> last_;            // relative: the last mouse position
  std::optional<unsigned long> lastTime_;  // its event time, in milliseconds
  std::optional<QPointF> sentTo_;          // absolute: where the pointer was sent, in points
  // Touch: whether the current touch moved, and the most fingers it had.
  bool touchMoved_ = false;
  int touchFingers_ = 0;
};

}  // namespace lumenbrook
