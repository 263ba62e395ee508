// Which slots of a captured stream grab: the full rate while the picture changes and for a
// while after, a low steady rate on an unchanged screen, the full rate again at once on a
// change. Time is passed in, so every case runs on exact slot times.

#include "core/video/idle_pacer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lumenbrook {
namespace {

using namespace std::chrono_literals;
using TimePoint = IdlePacer::TimePoint;

const TimePoint t0 = TimePoint{} + 100s;

// Runs `slots` slots, each at its due time, with a change reported at the slots in
// `changes` and wake() called just before the slots in `wakes`; returns the slots that grabbed.
std::vector<int> grabbingSlots(IdlePacer& pacer, int fps, int slots, const std::set<int>& changes,
                               const std::set<int>& wakes = {}) {
  pacer.restart(t0, fps);
  std::vector<int> grabbed;
  for (int k = 0; k < slots; ++k) {
    if (wakes.count(k) > 0) pacer.wake();
    if (pacer.slot(pacer.due(), changes.count(k) > 0)) grabbed.push_back(k);
  }
  return grabbed;
}

struct Case {
  std::string name;
  int fps;
  IdlePacing pacing;
  int slots;
  std::set<int> changes;
  std::vector<int> grabs;
  std::set<int> wakes = {};
};

class IdlePacerCases : public ::testing::TestWithParam<Case> {};

TEST_P(IdlePacerCases, GrabsOnTheExpectedSlots) {
  const Case& c = GetParam();
  IdlePacer pacer(c.pacing);
  EXPECT_EQ(grabbingSlots(pacer, c.fps, c.slots, c.changes, c.wakes), c.grabs);
}

// At 60 slots a second an idle rate of 10 is every sixth slot.
INSTANTIATE_TEST_SUITE_P(
    IdlePacer, IdlePacerCases,
    ::testing::Values(
        Case{"StartsAtTheFullRateThenIdles", 60, {.idleFps = 10, .settleFrames = 3}, 20, {}, {0, 1, 2, 8, 14}},
        Case{"AChangeGrabsAtOnceAndSettlesAgain", 60, {.idleFps = 10, .settleFrames = 3}, 20, {10},
             {0, 1, 2, 8, 10, 11, 12, 13, 19}},
        Case{"EveryChangeStartsTheSettlingAgain", 60, {.idleFps = 10, .settleFrames = 2}, 16, {3, 5},
             {0, 1, 3, 4, 5, 6, 7, 13}},
        Case{"ChangesOnEverySlotKeepTheFullRate", 60, {.idleFps = 10, .settleFrames = 2}, 10,
             {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        // A third of a second is 16.7 slots of 20 ms: the 17th slot after each grab.
        Case{"AnIdlePeriodOfNoWholeSlotCount", 50, {.idleFps = 3, .settleFrames = 0}, 40, {}, {0, 17, 34}},
        Case{"AFullRateAtOrBelowTheIdleRateGrabsEverySlot", 5, {.idleFps = 10, .settleFrames = 0}, 4, {},
             {0, 1, 2, 3}},
        // A wake on an unchanged idle screen: the full rate as after a change, then idle again.
        Case{"AWakeActsAsAChange", 60, {.idleFps = 10, .settleFrames = 3}, 20, {}, {0, 1, 2, 8, 10, 11, 12, 13, 19},
             {10}},
        Case{"AWakeGrabsTheNextSlotEvenWithoutSettling", 60, {.idleFps = 10, .settleFrames = 0}, 12, {}, {0, 3, 9},
             {3}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(IdlePacer, SaysWhenItIsIdle) {
  IdlePacer pacer({.idleFps = 10, .settleFrames = 2});
  pacer.restart(t0, 60);
  EXPECT_FALSE(pacer.idle());
  ASSERT_TRUE(pacer.slot(pacer.due(), false));
  EXPECT_FALSE(pacer.idle());
  ASSERT_TRUE(pacer.slot(pacer.due(), false));
  EXPECT_TRUE(pacer.idle());
  EXPECT_FALSE(pacer.slot(pacer.due(), false));
  EXPECT_TRUE(pacer.slot(pacer.due(), true));
  EXPECT_FALSE(pacer.idle());
}

TEST(IdlePacer, AGrabThatRanLateDoesNotDelayTheNextOne) {
  // Slot 0 runs 5 ms late, the rest on time: slot 6 is only 95 ms after it, and still grabs.
  IdlePacer pacer({.idleFps = 10, .settleFrames = 0});
  pacer.restart(t0, 60);
  ASSERT_TRUE(pacer.slot(t0 + 5ms, false));
  std::vector<int> grabbed;
  for (int k = 1; k < 13; ++k) {
    if (pacer.slot(pacer.due(), false)) grabbed.push_back(k);
  }
  EXPECT_EQ(grabbed, (std::vector<int>{6, 12}));
}

TEST(IdlePacer, AStalledCaptureGrabsAtTheFirstSlotAfterIt) {
  // Slots missed while the thread was held up are not made up for, and the time they took
  // counts towards the idle period.
  IdlePacer pacer({.idleFps = 10, .settleFrames = 0});
  pacer.restart(t0, 60);
  ASSERT_TRUE(pacer.slot(t0, false));
  EXPECT_TRUE(pacer.slot(t0 + 250ms, false));
  EXPECT_EQ(pacer.due(), t0 + 250ms + 16'666'666ns);
  EXPECT_FALSE(pacer.slot(pacer.due(), false));
}

TEST(IdlePacer, ARestartIsAtTheFullRateAgain) {
  IdlePacer pacer({.idleFps = 10, .settleFrames = 2});
  EXPECT_EQ(grabbingSlots(pacer, 60, 9, {}), (std::vector<int>{0, 1, 7}));
  ASSERT_TRUE(pacer.idle());
  EXPECT_EQ(grabbingSlots(pacer, 30, 6, {}), (std::vector<int>{0, 1, 4}));
}

}  // namespace
}  // namespace lumenbrook
