#include "net/event_loop.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace lumenbrook {

// Owned by the pending wait handler (or the manual clock's queue) alone, so it lives exactly
// until the call ran or was cancelled; handles see it weakly.
struct TimerHandle::State {
  State(EventLoop& l, ManualClock* m, std::function<void()> f)
      : loop(l), manual(m), fn(std::move(f)) {
    if (!manual) timer.emplace(l.context());
  }
  // Only the first of running and cancelling wins.
  void run() {
    if (settled.exchange(true)) return;
    auto call = std::move(fn);
    if (call) call();
  }
  EventLoop& loop;
  ManualClock* const manual;  // null: the steady clock's timer below
  std::optional<asio::steady_timer> timer;
  ManualClock::Key key{};  // where it waits in the manual clock's queue
  std::function<void()> fn;
  std::atomic<bool> settled{false};  // ran or cancelled
};

void TimerHandle::cancel() {
  auto state = state_.lock();
  if (!state || state->settled.exchange(true)) return;
  if (state->manual) {
    // Leaving the queue releases the call, which then ends on the loop thread as a cancelled
    // steady timer's does.
    if (state->loop.isOnLoop()) {
      state->manual->remove(*state);
    } else {
      state->loop.post([weak = state_] {
        if (auto s = weak.lock()) s->manual->remove(*s);
      });
    }
    return;
  }
  // The timer object belongs to the loop thread; elsewhere the flag alone already keeps the
  // call from starting and the wake-up only releases the wait early.
  if (state->loop.isOnLoop()) {
    state->timer->cancel();
  } else {
    state->loop.post([weak = state_] {
      if (auto s = weak.lock()) s->timer->cancel();
    });
  }
}

bool TimerHandle::pending() const {
  auto state = state_.lock();
  return state && !state->settled.load();
}

ManualClock::Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::advance(Clock::duration by) {
  Clock::time_point target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + by;
  }
  for (;;) {
    std::shared_ptr<TimerHandle::State> next;
    {
      std::lock_guard lock(mutex_);
      auto first = due_.begin();
      if (first == due_.end() || first->first.first > target) {
        now_ = std::max(now_, target);
        return;
      }
      next = std::move(first->second);
      due_.erase(first);
      now_ = std::max(now_, next->key.first);
    }
    if (next->settled.load()) continue;
    if (next->loop.isOnLoop()) {
      next->run();
      continue;
    }
    try {
      next->loop.postAndWait([&next] { next->run(); });
      // What the call posted runs before time moves on, so it still reads the call's time.
      next->loop.postAndWait([] {});
    } catch (const std::logic_error&) {
      // That loop stopped meanwhile; its work is abandoned, as on the steady clock.
    }
  }
}

std::size_t ManualClock::pendingCount() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, state] : due_) n += state->settled.load() ? 0 : 1;
  return n;
}

void ManualClock::add(const std::shared_ptr<TimerHandle::State>& state, Clock::duration delay) {
  std::lock_guard lock(mutex_);
  state->key = Key{now_ + delay, nextSeq_++};
  due_.emplace(state->key, state);
}

// The released calls end outside the lock: their captures may cancel other calls.
void ManualClock::remove(const TimerHandle::State& state) {
  std::shared_ptr<TimerHandle::State> released;
  std::lock_guard lock(mutex_);
  auto it = due_.find(state.key);
  if (it == due_.end() || it->second.get() != &state) return;
  released = std::move(it->second);
  due_.erase(it);
}

void ManualClock::forget(const EventLoop& loop) {
  std::vector<std::shared_ptr<TimerHandle::State>> released;
  std::lock_guard lock(mutex_);
  for (auto it = due_.begin(); it != due_.end();) {
    if (&it->second->loop == &loop) {
      released.push_back(std::move(it->second));
      it = due_.erase(it);
    } else {
      ++it;
    }
  }
}

EventLoop::EventLoop(const std::string& threadName) : EventLoop(threadName, nullptr) {}

EventLoop::EventLoop(const std::string& threadName, std::shared_ptr<ManualClock> clock)
    : manual_(std::move(clock)), work_(asio::make_work_guard(io_)) {
  // The name must be applied by the thread itself before it runs anything, so the loop's
  // first handler already shows it.
  std::string name = threadName.substr(0, 15);
  thread_ = std::thread([this, name] {
    pthread_setname_np(pthread_self(), name.c_str());
    io_.run();
    {
      std::lock_guard lock(waitMutex_);
      finished_ = true;
    }
    waitCv_.notify_all();
  });
  threadId_ = thread_.get_id();
}

// On the loop thread stop() throws, and leaving a destructor by an exception ends the process
// with that message: the loop cannot join itself.
EventLoop::~EventLoop() { stop(); }

void EventLoop::post(std::function<void()> fn) {
  if (stopping_.load()) return;
  asio::post(io_, std::move(fn));
}

TimerHandle EventLoop::schedule(Clock::duration delay, std::function<void()> fn) {
  auto state = std::make_shared<TimerHandle::State>(*this, manual_.get(), std::move(fn));
  TimerHandle handle{state};
  if (manual_) {
    if (delay <= Clock::duration::zero()) {
      post([state] { state->run(); });
    } else {
      manual_->add(state, delay);
    }
    return handle;
  }
  auto arm = [state, delay] {
    if (state->settled.load()) return;
    state->timer->expires_after(delay);
    state->timer->async_wait([state](const std::error_code&) {
      // The flag, not the error code, decides: a wait that completed just before cancel()
      // still reports success.
      state->run();
    });
  };
  if (isOnLoop()) {
    arm();
  } else {
    post(std::move(arm));
  }
  return handle;
}

void EventLoop::stop() {
  if (isOnLoop()) throw std::logic_error("EventLoop::stop called on the loop thread");
  stopping_.store(true);
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
  if (manual_) manual_->forget(*this);
}

EventLoop::Clock::time_point EventLoop::now() const {
  return manual_ ? manual_->now() : Clock::now();
}

void EventLoop::waitFor(const std::shared_ptr<bool>& done) {
  std::unique_lock lock(waitMutex_);
  waitCv_.wait(lock, [&] { return *done || finished_; });
  if (!*done) throw std::logic_error("EventLoop stopped before the call ran");
}

}  // namespace lumenbrook
