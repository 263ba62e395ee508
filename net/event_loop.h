#pragma once
// The host service's single event loop: one asio::io_context run by one dedicated, named
// thread. Every socket, timer and callback of the service lives on it, so the service takes
// no locks; other threads hand work over with post() (or postAndWait() when they need the
// answer).
//
// Lifetime: objects bound to the loop (sockets, listeners, links, timers) must be released
// before the loop is destroyed. stop() and the destructor abandon work that has not run yet.
//
// Time: a loop keeps time with the steady clock, or, for tests, with a ManualClock that moves
// only when told to; schedule() and now() follow whichever the loop was built with. Sockets
// bound to context() keep real time either way.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace lumenbrook {

// A scheduled one-shot call; cancel() is safe from any thread and may be called repeatedly.
// Dropping the handle does not cancel the call.
class TimerHandle {
 public:
  TimerHandle() = default;
  // After cancel() returns the call does not start, except when it is already running on the
  // loop at that moment (possible only when cancel() is called from another thread).
  void cancel();
  // True until the call ran or was cancelled.
  bool pending() const;

 private:
  friend class EventLoop;
  friend class ManualClock;
  struct State;
  explicit TimerHandle(std::weak_ptr<State> state) : state_(std::move(state)) {}
  std::weak_ptr<State> state_;
};

class EventLoop;

// Virtual time for loops under test. It starts at an arbitrary steady_clock time point and
// moves only in advance(), which runs every call that became due on the loop that scheduled
// it, so a test proves that something did not happen by advancing past its deadline instead
// of sleeping. One clock may serve several loops. Every member is safe from any thread.
class ManualClock {
 public:
  using Clock = std::chrono::steady_clock;

  Clock::time_point now() const;

  // Moves time forward by `by`, running the calls that fall due on the way one at a time in
  // due order (equal times in the order they were scheduled), each on its own loop with now()
  // reading its due time, followed by what it posted; calls they schedule run too if due in
  // the interval. Returns once they ran. REQUIRES: one advance() at a time; no loop it serves
  // is destroyed meanwhile.
  void advance(Clock::duration by);

  // Calls scheduled and neither run nor cancelled yet.
  std::size_t pendingCount() const;

 private:
  friend class EventLoop;
  friend class TimerHandle;
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  void add(const std::shared_ptr<TimerHandle::State>& state, Clock::duration delay);
  void remove(const TimerHandle::State& state);
  void forget(const EventLoop& loop);

  mutable std::mutex mutex_;
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
  std::uint64_t nextSeq_ = 0;
  std::map<Key, std::shared_ptr<TimerHandle::State>> due_;
};

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the loop thread at once. `threadName` is shown by the OS (cut to 15 bytes).
  explicit EventLoop(const std::string& threadName);
  // The same, but schedule() and now() keep `clock`'s time. A null clock is the steady clock.
  EventLoop(const std::string& threadName, std::shared_ptr<ManualClock> clock);
  // stop(). Destroying the loop from its own thread cannot join and ends the process.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // For binding sockets and timers to this loop. Their handlers run on the loop thread.
  asio::io_context& context() { return io_; }

  // Queues `fn` to run on the loop thread, after everything queued before it. Any thread.
  // Ignored once stop() has begun. `fn` must not throw: an exception escaping it ends the
  // process, because a half-run handler leaves the service's state undefined.
  void post(std::function<void()> fn);

  // Runs `fn` on the loop thread and returns its result (or rethrows its exception) to the
  // calling thread, which blocks until then.
  // Throws std::logic_error when called on the loop thread itself, where waiting would
  // deadlock, and when the loop stops before `fn` ran.
  template <class F>
  std::invoke_result_t<F&> postAndWait(F fn);

  // True on the loop thread.
  bool isOnLoop() const { return std::this_thread::get_id() == threadId_; }

  // Runs `fn` on the loop once `delay` has passed. Any thread. On a manual clock a call whose
  // delay is not positive is queued as post() would; the others wait for advance().
  TimerHandle schedule(Clock::duration delay, std::function<void()> fn);

  // The loop's time: the steady clock's, or its manual clock's. Any thread.
  Clock::time_point now() const;

  // Stops the loop and joins its thread; work not yet run is abandoned. Idempotent. Must not
  // be called on the loop thread (throws std::logic_error there).
  void stop();

 private:
  void waitFor(const std::shared_ptr<bool>& done);

  const std::shared_ptr<ManualClock> manual_;  // null: the steady clock
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic<bool> stopping_{false};
  std::mutex waitMutex_;
  std::condition_variable waitCv_;
  bool finished_ = false;  // guarded by waitMutex_: the thread has ended
  std::thread thread_;
  std::thread::id threadId_;
};

template <class F>
std::invoke_result_t<F&> EventLoop::postAndWait(F fn) {
  using R = std::invoke_result_t<F&>;
  if (isOnLoop()) {
    throw std::logic_error("EventLoop::postAndWait called on the loop thread (would deadlock)");
  }
  auto done = std::make_shared<bool>(false);
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  post([&, done] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(waitMutex_);
      *done = true;
    }
    waitCv_.notify_all();
  });
  waitFor(done);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace lumenbrook
