/*
 * Supplies the Wayland display backend, in which each FrameSource opens its own Mutter session and
 * PipeWire capture on a thread of its own. Shared is the only state the display, its sources and
 * its injectors have in common. A source publishes its live session and monitor bounds there, and
 * the injector reads the session and writes the pointer position, all under Shared's mutex. Within
 * a source, the PipeWire callbacks and the capture thread communicate through mutex_, wake_ and
 * the flags, while CapturePacer decides on each due tick whether to deliver, repeat or rebuild.
 */
#include "desktop/wayland/wayland_display.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "desktop/wayland/mutter_input_injector.h"
#include "desktop/wayland/mutter_session.h"
#include "desktop/wayland/pipewire_stream.h"

namespace lumenbrook {

struct WaylandDisplay::Shared {
  Options options;

  std::mutex mutex;
  std::weak_ptr<MutterSession> live;  // the running stream's session, for input
  Rect bounds{};                      // its monitor
  std::optional<Point> pointer;       // where input last put the pointer

  void log(const std::string& line) {
    if (options.log) options.log(line);
  }
  std::shared_ptr<MutterSession> session() {
    std::lock_guard lock(mutex);
    auto s = live.lock();
    // Input goes only to a session that still exists and has not been closed; otherwise there is
    // no session.
    return s && !s->closed() ? s : nullptr;
  }
};

namespace {

std::string size(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// One stream's virtual monitor: made, captured and paced on the thread "capture".
class MutterMonitorSource final : public FrameSource {
 public:
  explicit MutterMonitorSource(std::shared_ptr<WaylandDisplay::Shared> shared) : shared_(std::move(shared)) {}
  ~MutterMonitorSource() override { stop(); }

  // A second start first joins any earlier thread. The fps is clamped to 1..60 before the pacer
  // sees it.
  void start(int width, int height, int fps, Deliver deliver) override {
    stop();
    stopping_ = false;
    thread_ = std::thread([this, width, height, fps, deliver = std::move(deliver)] {
      pthread_setname_np(pthread_self(), "capture");
      run(width, height, std::clamp(fps, 1, 60), deliver);
    });
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Stream {
    std::shared_ptr<MutterSession> session;
    std::unique_ptr<PipeWireStream> pipewire;
  };

  // A session with its virtual monitor and the PipeWire consumer that makes it appear.
  std::optional<Stream> open(int width, int height, int fps) {
    MutterSession::Options options;
    // Runs when the compositor ends the session, waking run() so that the stream ends.
    options.closed = [this] {
      {
        std::lock_guard lock(mutex_);
        closed_ = true;
      }
      wake_.notify_all();
    };
    auto session = MutterSession::open(std::move(options));
    if (!session) {
      shared_->log("display: no virtual monitor: " + session.error());
      return std::nullopt;
    }
    Stream stream{std::shared_ptr<MutterSession>(std::move(session).value()), nullptr};
    PipeWireStream::Options pw;
    pw.node = stream.session->node();
    pw.width = width;
    pw.height = height;
    pw.maxFps = fps;
    pw.origin = shared_->options.origin;
    // Runs on the PipeWire loop thread and keeps only the newest picture, overwriting any that
    // run() has not yet taken.
    pw.onFrame = [this](VideoFrame frame) {
      {
        std::lock_guard lock(mutex_);
        latest_ = std::move(frame);
        fresh_ = true;
      }
      wake_.notify_all();
    };
    auto pipewire = PipeWireStream::open(std::move(pw));
    if (!pipewire) {
      shared_->log("display: no capture of the virtual monitor: " + pipewire.error());
      return std::nullopt;
    }
    stream.pipewire = std::move(pipewire).value();
    {
      // Publishes this stream as the target for input and the desktop bounds, with the monitor's
      // pixels starting at 0,0.
      std::lock_guard lock(shared_->mutex);
      shared_->live = stream.session;
      shared_->bounds = {0, 0, static_cast<double>(width), static_cast<double>(height)};
    }
    shared_->log("display: virtual monitor " + size(width, height) + "@" + std::to_string(fps) +
                 " (Mutter, PipeWire node " + std::to_string(stream.session->node()) + ")");
    return stream;
  }

  void run(int width, int height, int fps, const Deliver& deliver) {
    const CaptureTiming timing = shared_->options.timing;
    std::optional<Stream> stream = open(width, height, fps);
    if (!stream) return;
    CapturePacer pacer(timing, fps, Clock::now());
    int attempts = 1;
    std::optional<VideoFrame> last;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      // The predicate handles early wakes from stop or close; a wake from a new frame returns from
      // the wait without satisfying the predicate and is caught by the due check below.
      wake_.wait_until(lock, pacer.due(), [&] { return stopping_ || closed_; });
      if (stopping_) break;
      if (closed_) {
        shared_->log("display: the compositor closed the virtual monitor; the stream ends");
        break;
      }
      if (Clock::now() < pacer.due()) continue;
      bool fresh = std::exchange(fresh_, false);
      std::optional<VideoFrame> frame;
      // latest_ is copied rather than moved, so it stays valid for the next tick.
      if (fresh) frame = latest_;
      switch (pacer.tick(Clock::now(), fresh)) {
        case CapturePacer::Action::wait: break;
        case CapturePacer::Action::deliverNew:
          last = frame;
          lock.unlock();
          deliver(std::move(*frame));
          lock.lock();
          break;
        case CapturePacer::Action::repeatLast: {
          // Resends the previous picture stamped with the current time.
          VideoFrame again = *last;
          again.ptsMicros = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - shared_->options.origin).count());
          lock.unlock();
          deliver(std::move(again));
          lock.lock();
          break;
        }
        case CapturePacer::Action::recreate:
          // The teardown happens without mutex_, because destroying the PipeWire stream waits for
          // its loop thread, whose onFrame may itself be waiting on mutex_.
          lock.unlock();
          stream.reset();
          // With attempts = 3, the stream is opened once, remade twice, and the third recreate
          // gives up.
          if (attempts >= shared_->options.attempts) {
            shared_->log("display: the virtual monitor " + size(width, height) + " sent no picture after " +
                         std::to_string(attempts) + " attempts; giving up");
            lock.lock();
            closed_ = true;
            return;
          }
          ++attempts;
          shared_->log("display: the virtual monitor sent no picture; making it again");
          stream = open(width, height, fps);
          lock.lock();
          if (!stream) return;
          // A close reported by the replaced session must not end the new stream.
          closed_ = false;
          pacer.remade(Clock::now());
          break;
      }
    }
    // Teardown runs unlocked for the same reason as in recreate.
    lock.unlock();
    // The capture first, so that no picture of a half-removed monitor is taken.
    if (stream) stream->pipewire.reset();
    stream.reset();
  }

  std::shared_ptr<WaylandDisplay::Shared> shared_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_, as the rest
  bool closed_ = false;
  bool fresh_ = false;
  std::optional<VideoFrame> latest_;
};

}  // namespace

Result<std::unique_ptr<WaylandDisplay>, std::string> WaylandDisplay::open(Options options) {
  std::string why;
  if (!MutterSession::available(&why)) return Failure(std::move(why));
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  return std::unique_ptr<WaylandDisplay>(new WaylandDisplay(std::move(shared)));
}

bool WaylandDisplay::captureAllowed() { return MutterSession::available(nullptr); }

// True only while some source's stream has a live, open session.
bool WaylandDisplay::inputAllowed() { return shared_->session() != nullptr; }

// The size arguments are unused here; the source receives its size in start().
std::unique_ptr<FrameSource> WaylandDisplay::makeSource(int, int) {
  return std::make_unique<MutterMonitorSource>(shared_);
}

Rect WaylandDisplay::desktopBounds() {
  std::lock_guard lock(shared_->mutex);
  return shared_->bounds;
}

std::optional<Point> WaylandDisplay::pointer() {
  std::lock_guard lock(shared_->mutex);
  return shared_->pointer;
}

std::unique_ptr<InputInjector> WaylandDisplay::makeInjector() {
  // The injector holds only a weak reference, so once the display and all its sources are gone it
  // finds no session and records no pointer position.
  std::weak_ptr<Shared> weak = shared_;
  return std::make_unique<MutterInputInjector>(
      [weak]() -> std::shared_ptr<MutterSession> {
        auto shared = weak.lock();
        return shared ? shared->session() : nullptr;
      },
      [weak](Point p) {
        if (auto shared = weak.lock()) {
          std::lock_guard lock(shared->mutex);
          shared->pointer = p;
        }
      });
}

}  // namespace lumenbrook
