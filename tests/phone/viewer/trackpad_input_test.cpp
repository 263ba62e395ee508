// The trackpad and keyboard on a plain widget: synthesized Qt events in, the phone's input
// events out.

#include "phone/viewer/trackpad_input.h"

#include <memory>
#include <vector>

#include <QApplication>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include "core/input/input_mapper.h"
#include "core/input/key_map.h"
#include "tests/app/tray/qt_environment.h"

namespace lumenbrook {
namespace {

using Button = InputEvent::Button;

// Builders for the events the tests expect.
InputEvent press(Button b, bool down) { return {InputEvent::ButtonEvent{b, down}}; }
InputEvent move(double dx, double dy) { return {InputEvent::PointerMove{dx, dy}}; }

class TrackpadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LB_REQUIRE_DISPLAY();
    widget_ = std::make_unique<QWidget>();
    widget_->resize(300, 200);
    // The callback only records, so each test reads back exactly what TrackpadInput produced and
    // in its order.
    input_ = new TrackpadInput(widget_.get(), [this](const InputEvent& e) { events_.push_back(e); });
    widget_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget_.get()));
    // Events from showing and exposing the widget are handled first and then discarded, so every
    // test starts from an empty list.
    QCoreApplication::processEvents();
    events_.clear();
  }

  std::unique_ptr<QWidget> widget_;
  TrackpadInput* input_ = nullptr;  // owned by the widget
  std::vector<InputEvent> events_;
};

// The first move only sets where the pointer is and gives no event, as the expected list shows.
// Each later move reports the difference from the previous position: (10,10) to (40,30) to (70,50)
// is (30,20) twice.
TEST_F(TrackpadInputTest, AMouseDragIsALeftPressMotionInPointsAndARelease) {
  QTest::mouseMove(widget_.get(), QPoint(10, 10));
  QTest::mousePress(widget_.get(), Qt::LeftButton, {}, QPoint(10, 10));
  QTest::mouseMove(widget_.get(), QPoint(40, 30));
  QTest::mouseMove(widget_.get(), QPoint(70, 50));
  QTest::mouseRelease(widget_.get(), Qt::LeftButton, {}, QPoint(70, 50));
  EXPECT_EQ(events_, (std::vector<InputEvent>{press(Button::left, true), move(30, 20), move(30, 20),
                                              press(Button::left, false)}));
}

TEST_F(TrackpadInputTest, TheRightButtonIsARightClick) {
  QTest::mouseClick(widget_.get(), Qt::RightButton, {}, QPoint(20, 20));
  EXPECT_EQ(events_, (std::vector<InputEvent>{press(Button::right, true), press(Button::right, false)}));
}

// The picture is 200 pixels wide for 400 points, so one pixel is two points. The first move homes
// the pointer with -deltaLimit on both axes, then reaches (150-50, 100) * 2 = (200, 200). (100,
// 50) gives (100, 100), a move of (-100, -100). x = 20 is clamped to the edge at 50, which is
// point 0, and y = 10 gives point 20, hence (-100, -80).
TEST_F(TrackpadInputTest, PointingDirectlyHomesThePointerThenReachesTheSpotOnThePicture) {
  // A 400-point screen drawn 200 pixels wide, 50 pixels from the left edge.
  input_->setPicture(QRectF(50, 0, 200, 200), QSizeF(400, 400));
  input_->setAbsolute(true);
  auto moveTo = [&](QPointF at) {
    QMouseEvent e(QEvent::MouseMove, at, widget_->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget_.get(), &e);
  };
  moveTo(QPointF(150, 100));
  moveTo(QPointF(100, 50));
  moveTo(QPointF(20, 10));  // left of the picture: held at its edge
  const double home = -InputMapper::deltaLimit;
  EXPECT_EQ(events_, (std::vector<InputEvent>{move(home, home), move(200, 200), move(-100, -100),
                                              move(-100, -80)}));
}

// When there is a pixel delta it is used as it is and the angle delta is ignored, so the first
// wheel event scrolls (3, -7). Without one, the angle delta goes in notches of 120: -240 makes two
// steps of -120.
TEST_F(TrackpadInputTest, PixelWheelDeltasScrollAndNotchesStep) {
  auto wheel = [&](QPoint pixels, QPoint angle) {
    QWheelEvent e(QPointF(10, 10), widget_->mapToGlobal(QPointF(10, 10)), pixels, angle, Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget_.get(), &e);
  };
  wheel(QPoint(3, -7), QPoint(24, -56));
  wheel(QPoint(), QPoint(0, -240));
  EXPECT_EQ(events_, (std::vector<InputEvent>{{InputEvent::Scroll{3, -7}},
                                              {InputEvent::Scroll{0, -120}},
                                              {InputEvent::Scroll{0, -120}}}));
}

// The gesture value is relative, so 0.25 becomes a zoom factor of 1.25.
TEST_F(TrackpadInputTest, APinchZooms) {
  QNativeGestureEvent e(Qt::ZoomNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(10, 10),
                        QPointF(10, 10), QPointF(10, 10), 0.25, QPointF());
  QApplication::sendEvent(widget_.get(), &e);
  EXPECT_EQ(events_, (std::vector<InputEvent>{{InputEvent::Zoom{1.25}}}));
}

struct KeyCase {
  const char* what;
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  const char* text;  // as X11 reports it with the modifiers held
  std::vector<InputEvent> expected;
};

// Copies the events KeyMap::shortcut returns into a vector, so they compare directly with the
// recorded events.
std::vector<InputEvent> shortcut(std::uint16_t code, std::vector<KeyMap::Modifier> mods) {
  auto pair = KeyMap::shortcut(code, mods);
  return {pair.begin(), pair.end()};
}

TEST_F(TrackpadInputTest, KeysBecomeTextOrShortcuts) {
  using M = KeyMap::Modifier;
  using S = KeyMap::Special;
  // Ctrl maps to the command modifier and Alt to option. The control characters Qt supplies as
  // text ("\x03", "\r", "\b") must not be typed, and a lone modifier or F2 produces no events.
  const std::vector<KeyCase> cases = {
      {"a letter", Qt::Key_A, Qt::NoModifier, "a", KeyMap::events("a")},
      {"a capital", Qt::Key_A, Qt::ShiftModifier, "A", KeyMap::events("A")},
      {"a space", Qt::Key_Space, Qt::NoModifier, " ", KeyMap::events(" ")},
      {"Ctrl+C", Qt::Key_C, Qt::ControlModifier, "\x03", shortcut(KeyMap::key("c")->code, {M::command})},
      {"Ctrl+Shift+Z", Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, "\x1a",
       shortcut(KeyMap::key("z")->code, {M::command, M::shift})},
      {"Alt+Left", Qt::Key_Left, Qt::AltModifier, "", shortcut(rawValue(S::left), {M::option})},
      {"Return", Qt::Key_Return, Qt::NoModifier, "\r", shortcut(rawValue(S::returnKey), {})},
      {"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, "", shortcut(rawValue(S::tab), {M::shift})},
      {"Backspace", Qt::Key_Backspace, Qt::NoModifier, "\b", shortcut(rawValue(S::deleteKey), {})},
      {"Shift alone", Qt::Key_Shift, Qt::ShiftModifier, "", {}},
      {"F2 is the window's", Qt::Key_F2, Qt::NoModifier, "", {}},
  };
  for (const KeyCase& c : cases) {
    events_.clear();
    QKeyEvent pressed(QEvent::KeyPress, c.key, c.modifiers, QString::fromUtf8(c.text));
    // Records whether the widget accepted the press. An unaccepted key would propagate to the
    // window.
    const bool taken = QApplication::sendEvent(widget_.get(), &pressed) && pressed.isAccepted();
    QKeyEvent released(QEvent::KeyRelease, c.key, c.modifiers, QString::fromUtf8(c.text));
    QApplication::sendEvent(widget_.get(), &released);
    EXPECT_EQ(events_, c.expected) << c.what;
    // Every key in the table is accepted except F2.
    EXPECT_EQ(taken, c.key != Qt::Key_F2) << c.what << ": only function keys go on to the window";
  }
}

TEST_F(TrackpadInputTest, TypedTextOutsideTheKeysTravelsAsText) {
  // A character with no Qt key code still reaches the phone as typed text.
  QKeyEvent e(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("é"));
  QApplication::sendEvent(widget_.get(), &e);
  EXPECT_EQ(events_, KeyMap::events("é"));
}

}  // namespace
}  // namespace lumenbrook
