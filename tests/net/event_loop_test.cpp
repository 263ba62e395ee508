/*
 * Checks what EventLoop promises its callers: posted work runs in posting order on a loop thread
 * bearing the given name, postAndWait hands back the call's value or rethrows its exception and is
 * refused on the loop thread and after stop, and timers run in deadline order while cancelled ones
 * never run. Recorder gathers results from any thread, and its waitFor blocks until that many have
 * arrived. The ManualClock fixture gives the loop a clock that moves only through advance(), which
 * runs whatever fell due on the loop thread and returns once those calls have run.
 */
#include "net/event_loop.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/net/net_test_support.h"

namespace lumenbrook {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Recorder;

std::string currentThreadName() {
  // Linux keeps at most 15 characters of a thread name plus the terminator, so 16 bytes hold any
  // name; the zeroed buffer yields an empty string if the call fails.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(EventLoopTest, PostedWorkRunsInOrderOnTheNamedLoopThread) {
  EventLoop loop("host-server");
  Recorder<int> order;
  for (int i = 0; i < 50; ++i) loop.post([&order, i] { order.add(i); });
  // The loop runs its queue in order and postAndWait blocks until its own call returns, so all 50
  // posted calls have run by the time this returns.
  auto onLoop = loop.postAndWait([&] { return std::pair(loop.isOnLoop(), currentThreadName()); });

  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order.items(), expected);  // postAndWait ran after all of them
  EXPECT_TRUE(onLoop.first);
  EXPECT_EQ(onLoop.second, "host-server");
  // The test thread is not the loop thread.
  EXPECT_FALSE(loop.isOnLoop());
}

TEST(EventLoopTest, LongThreadNamesAreCutToWhatTheSystemShows) {
  EventLoop loop("a-very-long-thread-name");
  // The name has 23 characters, and only its first 15, "a-very-long-thr", survive.
  EXPECT_EQ(loop.postAndWait([] { return currentThreadName(); }), "a-very-long-thr");
}

TEST(EventLoopTest, PostAndWaitReturnsTheValueAndRethrowsTheException) {
  EventLoop loop("t");
  EXPECT_EQ(loop.postAndWait([] { return std::string("answer"); }), "answer");
  // The explicit int return type gives postAndWait a value type even though the body only throws.
  EXPECT_THROW(loop.postAndWait([]() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // The loop survives a call that threw.
  EXPECT_EQ(loop.postAndWait([] { return 7; }), 7);
}

TEST(EventLoopTest, PostAndWaitOnTheLoopThreadIsRefusedInsteadOfDeadlocking) {
  EventLoop loop("t");
  Recorder<std::string> outcome;
  // Posting puts the call on the loop thread, where a postAndWait would wait for a call queued
  // behind the one that is waiting, so the test expects a logic_error instead.
  loop.post([&] {
    try {
      loop.postAndWait([] {});
      outcome.add("ran");
    } catch (const std::logic_error& e) {
      outcome.add(std::string("refused: ") + e.what());
    }
  });
  // waitFor may return fewer items if it gives up, which is why the size is asserted before
  // indexing.
  auto got = outcome.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ::testing::StartsWith("refused: "));
}

TEST(EventLoopTest, AfterStopPostIsIgnoredAndPostAndWaitThrows) {
  EventLoop loop("t");
  std::atomic<bool> ran{false};
  loop.stop();
  loop.stop();  // idempotent
  // After stop, post drops the call without complaint and postAndWait throws, so ran stays false
  // in both cases.
  loop.post([&] { ran = true; });
  EXPECT_THROW(loop.postAndWait([&] { ran = true; }), std::logic_error);
  EXPECT_FALSE(ran);
}

TEST(EventLoopTest, TimersFireOnTheLoopInDeadlineOrder) {
  EventLoop loop("t");
  Recorder<std::pair<int, bool>> fired;
  loop.postAndWait([&] {
    // Scheduled together on the loop so that only the delays decide the order.
    loop.schedule(40ms, [&] { fired.add({40, loop.isOnLoop()}); });
    // Scheduled after the 40 ms timer, yet it runs first because only deadlines decide the order.
    loop.schedule(0ms, [&] { fired.add({0, loop.isOnLoop()}); });
    loop.schedule(20ms, [&] { fired.add({20, loop.isOnLoop()}); });
  });
  EXPECT_THAT(fired.waitFor(3), ElementsAre(std::pair(0, true), std::pair(20, true),
                                            std::pair(40, true)));
}

TEST(EventLoopTest, CancelledTimersNeverRunWhicheverThreadCancels) {
  EventLoop loop("t");
  Recorder<std::string> fired;
  TimerHandle fromTest = loop.schedule(10ms, [&] { fired.add("from test"); });
  EXPECT_TRUE(fromTest.pending());
  fromTest.cancel();
  EXPECT_FALSE(fromTest.pending());
  loop.postAndWait([&] {
    TimerHandle fromLoop = loop.schedule(10ms, [&] { fired.add("from loop"); });
    fromLoop.cancel();
    fromLoop.cancel();  // repeated cancel is harmless
  });
  TimerHandle kept = loop.schedule(30ms, [&] { fired.add("kept"); });
  // The kept timer is due after both cancelled ones; once it ran they would have too.
  EXPECT_THAT(fired.waitFor(1), ElementsAre("kept"));
  EXPECT_FALSE(kept.pending());
  kept.cancel();  // after it ran: nothing to do
  // A default-constructed handle refers to no timer: cancel does nothing and it is never pending.
  TimerHandle empty;
  empty.cancel();
  EXPECT_FALSE(empty.pending());
}

TEST(EventLoopTest, StopAbandonsTimersThatHaveNotFired) {
  std::atomic<bool> ran{false};
  TimerHandle handle;
  {
    EventLoop loop("t");
    // The hour-long timer cannot fire during the test, so only the loop's destruction ends it.
    handle = loop.schedule(1h, [&] { ran = true; });
    EXPECT_TRUE(loop.postAndWait([&] { return handle.pending(); }));
  }
  // The loop is gone and its pending work with it; the handle outlives both harmlessly.
  EXPECT_FALSE(handle.pending());
  handle.cancel();
  EXPECT_FALSE(ran);
}

TEST(EventLoopTest, NowIsTheSteadyClockWithoutAManualOne) {
  EventLoop loop("t");
  const auto before = EventLoop::Clock::now();
  const auto now = loop.now();
  // Reading Clock::now before and after brackets loop.now(), which shows the loop follows
  // EventLoop::Clock when no manual clock is given.
  EXPECT_LE(before, now);
  EXPECT_LE(now, EventLoop::Clock::now());
}

// A manual clock's calls as (name, milliseconds since the start by the loop's now(), whether
// it ran on the loop thread).
struct ManualFired {
  std::string name;
  long long at;
  bool onLoop;
  // The defaulted equality lets ElementsAre compare records, and PrintTo makes failure messages
  // readable.
  friend bool operator==(const ManualFired&, const ManualFired&) = default;
  friend void PrintTo(const ManualFired& f, std::ostream* os) {
    *os << f.name << " at " << f.at << (f.onLoop ? "" : " off the loop");
  }
};

class ManualClockTest : public ::testing::Test {
 protected:
  std::function<void()> record(std::string name) {
    // The callable captures this, so the fixture has to outlive every scheduled call, which the
    // member order below guarantees.
    return [this, name = std::move(name)] {
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(loop.now() - start);
      fired.add({name, at.count(), loop.isOnLoop()});
    };
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Recorder<ManualFired> fired;  // before the loop: outlives every call
  // Members are built in declaration order and destroyed in reverse, so the clock exists before
  // the loop that takes it and the loop is gone before fired and clock.
  EventLoop loop{"t", clock};
  // Read from the clock once the loop exists; every recorded time is measured from this point as
  // zero.
  const ManualClock::Clock::time_point start = clock->now();
};

TEST_F(ManualClockTest, AdvanceRunsWhatFellDueInDueOrderOnTheLoopAndNothingElse) {
  loop.schedule(40ms, record("40"));
  loop.schedule(20ms, record("20 first"));
  loop.schedule(20ms, record("20 second"));  // equal times: in the order scheduled
  loop.schedule(0ms, record("0"));           // due at once: runs without advancing
  EXPECT_THAT(fired.waitFor(1), ElementsAre(ManualFired{"0", 0, true}));
  // The three calls with later deadlines still wait on the clock.
  EXPECT_EQ(clock->pendingCount(), 3u);

  // The earliest deadline remaining is 20 ms, so advancing by 19 ms runs nothing.
  clock->advance(19ms);
  EXPECT_EQ(fired.items().size(), 1u);
  clock->advance(1ms);  // returns once they ran
  EXPECT_THAT(fired.items(),
              ElementsAre(ManualFired{"0", 0, true}, ManualFired{"20 first", 20, true},
                          ManualFired{"20 second", 20, true}));
  clock->advance(1h);
  // Although the advance runs on to 1 h 20 ms, the call records 40, so while a call runs the clock
  // reads that call's deadline.
  EXPECT_EQ(fired.items().back(), (ManualFired{"40", 40, true}));
  EXPECT_EQ(fired.items().size(), 4u);
  EXPECT_EQ(clock->now() - start, 1h + 20ms);
  EXPECT_EQ(loop.now(), clock->now());
  EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(ManualClockTest, CancelledCallsNeverRunAndReleaseWhatTheyHeld) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  // The cancelled call owns the only strong reference, so watch expires only once the stored call
  // has actually been destroyed, not merely skipped.
  TimerHandle fromTest = loop.schedule(10ms, [held = std::move(held)] {});
  TimerHandle fromLoop = loop.schedule(10ms, record("from loop"));
  TimerHandle kept = loop.schedule(10ms, record("kept"));
  EXPECT_TRUE(fromTest.pending());
  fromTest.cancel();
  EXPECT_FALSE(fromTest.pending());
  loop.postAndWait([&] {
    fromLoop.cancel();
    fromLoop.cancel();  // repeated cancel is harmless
  });
  loop.postAndWait([] {});  // the cancel from the test thread takes the call out on the loop
  EXPECT_TRUE(watch.expired());
  // Only "kept" is still waiting.
  EXPECT_EQ(clock->pendingCount(), 1u);

  clock->advance(10ms);
  EXPECT_THAT(fired.items(), ElementsAre(ManualFired{"kept", 10, true}));
  EXPECT_FALSE(kept.pending());
  kept.cancel();  // after it ran: nothing to do
}

TEST_F(ManualClockTest, CallsScheduledByACallRunInTheSameAdvanceWhenDueWithinIt) {
  loop.schedule(10ms, [this] {
    record("outer")();
    loop.schedule(10ms, record("chained"));     // due at 20
    loop.schedule(100ms, record("too late"));   // due at 110
    loop.schedule(0ms, record("at once"));      // queued behind the running call
  });
  // Within 30 ms, "outer" runs at 10, "at once" right after it, and "chained" at 20, while "too
  // late", due at 110, stays pending.
  clock->advance(30ms);
  // Flushes the loop so that anything queued by the calls has run before the check.
  loop.postAndWait([] {});
  EXPECT_THAT(fired.items(),
              ElementsAre(ManualFired{"outer", 10, true}, ManualFired{"at once", 10, true},
                          ManualFired{"chained", 20, true}));
  EXPECT_EQ(clock->pendingCount(), 1u);
}

TEST_F(ManualClockTest, AnyThreadMayAdvanceAndSchedule) {
  // Another thread schedules and advances, yet the record shows onLoop true: calls still run on
  // the loop thread, and advance returns only after they have run.
  std::thread other([&] {
    loop.schedule(5ms, record("from other"));
    clock->advance(5ms);
  });
  other.join();
  EXPECT_THAT(fired.items(), ElementsAre(ManualFired{"from other", 5, true}));
}

TEST(ManualClockStopTest, StopAbandonsTheLoopsCallsAndLeavesTheClockUsable) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<bool> ran{false};
  TimerHandle handle;
  {
    EventLoop loop("t", clock);
    handle = loop.schedule(10ms, [&] { ran = true; });
    EXPECT_TRUE(handle.pending());
  }
  EXPECT_FALSE(handle.pending());
  // The loop's destruction takes its calls out of the shared clock, so a later advance finds
  // nothing to run.
  EXPECT_EQ(clock->pendingCount(), 0u);
  clock->advance(1h);
  handle.cancel();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace lumenbrook
