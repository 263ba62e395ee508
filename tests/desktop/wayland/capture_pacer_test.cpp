#include "desktop/wayland/capture_pacer.h"

#include <gtest/gtest.h>

namespace lumenbrook {
namespace {

using namespace std::chrono_literals;
using Action = CapturePacer::Action;
const CapturePacer::TimePoint t0{std::chrono::seconds(100)};
const CaptureTiming timing{.firstFrame = 4s, .repeat = 200ms};

TEST(CapturePacer, TicksAtTheStreamsRate) {
  CapturePacer pacer(timing, 50, t0);
  EXPECT_EQ(pacer.due(), t0);
  EXPECT_EQ(pacer.tick(t0, true), Action::deliverNew);
  EXPECT_EQ(pacer.due(), t0 + 20ms);
  EXPECT_EQ(pacer.tick(t0 + 20ms, false), Action::wait);
  EXPECT_EQ(pacer.due(), t0 + 40ms);
}

TEST(CapturePacer, RepeatsTheLastPictureWhileNothingChanges) {
  CapturePacer pacer(timing, 10, t0);
  ASSERT_EQ(pacer.tick(t0, true), Action::deliverNew);
  EXPECT_EQ(pacer.tick(t0 + 100ms, false), Action::wait);
  EXPECT_EQ(pacer.tick(t0 + 200ms, false), Action::repeatLast);
  EXPECT_EQ(pacer.tick(t0 + 300ms, false), Action::wait);
  EXPECT_EQ(pacer.tick(t0 + 400ms, false), Action::repeatLast);
  // A new picture resets the repeat clock.
  EXPECT_EQ(pacer.tick(t0 + 500ms, true), Action::deliverNew);
  EXPECT_EQ(pacer.tick(t0 + 600ms, false), Action::wait);
  EXPECT_EQ(pacer.tick(t0 + 700ms, false), Action::repeatLast);
}

TEST(CapturePacer, RemakesAStreamWhoseFirstPictureIsOverdue) {
  CapturePacer pacer(timing, 1, t0);
  EXPECT_EQ(pacer.tick(t0, false), Action::wait);
  EXPECT_EQ(pacer.tick(t0 + 3s, false), Action::wait);  // nothing to repeat yet
  EXPECT_EQ(pacer.tick(t0 + 4s, false), Action::recreate);
  pacer.remade(t0 + 5s);
  EXPECT_EQ(pacer.due(), t0 + 5s);
  EXPECT_EQ(pacer.tick(t0 + 8s, false), Action::wait);  // the new stream's own deadline
  EXPECT_EQ(pacer.tick(t0 + 9s, false), Action::recreate);
}

TEST(CapturePacer, AStreamThatStartedIsNeverRemade) {
  CapturePacer pacer(timing, 1, t0);
  ASSERT_EQ(pacer.tick(t0 + 1s, true), Action::deliverNew);
  EXPECT_EQ(pacer.tick(t0 + 10s, false), Action::repeatLast);
}

TEST(CapturePacer, ALateTickDoesNotBurst) {
  CapturePacer pacer(timing, 10, t0);
  ASSERT_EQ(pacer.tick(t0, true), Action::deliverNew);
  ASSERT_EQ(pacer.tick(t0 + 1s, true), Action::deliverNew);  // nine ticks late
  EXPECT_EQ(pacer.due(), t0 + 1100ms);
}

}  // namespace
}  // namespace lumenbrook
