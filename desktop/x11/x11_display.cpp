/*
 * The X11 display backend. A single xcb connection, guarded by mutex_ and reopened on demand by
 * connectLocked, answers the capability, bounds and pointer queries. Each stream gets an
 * X11MonitorSource, which makes a virtual monitor of the stream's size or else mirrors the main
 * monitor. Shared holds the display name, the options, the VirtualMonitors and the mirror-log
 * state, and is handed by pointer to every source and every onLost callback. open() refuses a
 * server without MIT-SHM, XFIXES or XTEST, while a VirtualMonitors failure only turns monitors
 * off.
 */
#include "desktop/x11/x11_display.h"

#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "desktop/linux/desktop_entries.h"
#include "desktop/x11/virtual_monitors.h"
#include "desktop/x11/x11_capture.h"
#include "desktop/x11/x11_input_injector.h"
#include "desktop/x11/x11_window_list.h"
#include "desktop/x11/xcb_handles.h"

namespace lumenbrook {

// Held by shared_ptr so that sources and monitor callbacks keep it independently of the
// X11Display.
struct X11Display::Shared {
  std::string display;
  Options options;
  std::shared_ptr<VirtualMonitors> monitors;  // null without RandR
  std::string noMonitorsReason;

  std::mutex logMutex;
  std::string lastMirrorReason;  // guarded by logMutex

  void log(const std::string& line) {
    if (options.log) options.log(line);
  }
  // Why a stream mirrors instead of getting its own monitor, said once per reason so that a
  // machine without free outputs does not repeat it for every stream.
  void logMirror(const std::string& reason) {
    {
      std::lock_guard lock(logMutex);
      // Only the last reason is remembered. Two streams refused for reason A log once, B then
      // logs, and A again logs again.
      if (reason == lastMirrorReason) return;
      lastMirrorReason = reason;
    }
    // Runs after the lock is released, so the user's log callback never runs while holding
    // logMutex.
    log("display: mirroring the main monitor: " + reason);
  }
};

namespace {

using x11::Reply;

// Every query here uses only the first screen listed in the connection setup.
xcb_screen_t* firstScreen(xcb_connection_t* c) {
  return xcb_setup_roots_iterator(xcb_get_setup(c)).data;
}

// A failed request yields a null reply, which counts as the extension being absent.
bool hasExtension(xcb_connection_t* c, const char* name) {
  Reply<xcb_query_extension_reply_t> r(
      xcb_query_extension_reply(c, xcb_query_extension(c, static_cast<std::uint16_t>(std::strlen(name)), name),
                                nullptr),
      &std::free);
  return r && r->present;
}

// Uses its own short-lived connection. If connecting fails, the default zero region is returned.
// xcb_disconnect runs in both cases, since xcb_connect returns an object even on error.
ScreenRegion wholeScreen(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  ScreenRegion region;
  if (!xcb_connection_has_error(c)) {
    xcb_screen_t* s = firstScreen(c);
    region = {0, 0, s->width_in_pixels, s->height_in_pixels};
  }
  xcb_disconnect(c);
  return region;
}

// A virtual monitor of the stream's size and rate with its capture, or the main monitor
// mirrored where no monitor can be made. Called on the service loop.
class X11MonitorSource final : public FrameSource {
 public:
  explicit X11MonitorSource(std::shared_ptr<X11Display::Shared> shared) : shared_(std::move(shared)) {}
  ~X11MonitorSource() override { stop(); }

  void start(int width, int height, int fps, Deliver deliver) override {
    // Releases any previous capture and monitor first, so a restart never holds two monitors.
    stop();
    ScreenRegion region;
    std::string output;
    if (shared_->monitors) {
      auto monitor = shared_->monitors->create(width, height, fps);
      if (monitor) {
        monitor_ = std::move(monitor).value();
        region = monitor_->region();
        output = monitor_->output();
      } else {
        shared_->logMirror(monitor.error());
      }
    } else {
      shared_->logMirror(shared_->noMonitorsReason);
    }
    // Without a monitor of its own, it captures the main monitor, or the whole root window when
    // RandR is unavailable.
    if (!monitor_) region = shared_->monitors ? shared_->monitors->mainMonitor() : wholeScreen(shared_->display);

    capture_ = std::make_shared<X11Capture>(shared_->display, region, shared_->options.origin,
                                            shared_->options.log);
    if (monitor_) {
      shared_->log("display: monitor " + std::to_string(width) + "x" + std::to_string(height) + "@" +
                   std::to_string(fps) + " on " + output + " at +" + std::to_string(region.x) + "+" +
                   std::to_string(region.y));
      // A real monitor plugged into our output takes it over: go on with the main monitor.
      monitor_->onLost([weakCapture = std::weak_ptr<X11Capture>(capture_), shared = shared_, output] {
        // The weak pointer keeps the callback from holding the capture alive; after stop() or a
        // restart, lock() fails and nothing happens.
        auto capture = weakCapture.lock();
        if (!capture) return;
        capture->setRegion(shared->monitors->mainMonitor());
        shared->log("display: a monitor was plugged into " + output + "; mirroring the main monitor");
      });
    }
    // Started last, so the onLost hook is already in place before the first frame.
    capture_->start(width, height, fps, std::move(deliver));
  }

  void stop() override {
    // X11Capture::stop() guarantees no further deliver once it returns, so the monitor can be
    // removed after it.
    if (capture_) capture_->stop();
    capture_.reset();
    // After the capture, so that no frame of a half-removed monitor is grabbed.
    monitor_.reset();
  }

  void wake() override {
    if (capture_) capture_->wake();
  }

 private:
  std::shared_ptr<X11Display::Shared> shared_;
  std::unique_ptr<VirtualMonitors::Monitor> monitor_;
  std::shared_ptr<X11Capture> capture_;
};

}  // namespace

X11Display::X11Display(std::string display, Options options)
    : shared_(std::make_shared<Shared>()),
      windows_(std::make_unique<X11WindowList>(display)),
      entries_(options.applicationDirectories.empty()
                   ? std::make_unique<DesktopEntries>()
                   : std::make_unique<DesktopEntries>(options.applicationDirectories)) {
  shared_->display = std::move(display);
  shared_->options = std::move(options);
}

X11Display::~X11Display() {
  if (connection_) xcb_disconnect(connection_);
}

Result<std::unique_ptr<X11Display>, std::string> X11Display::open(const std::string& display,
                                                                  Options options) {
  auto result = std::unique_ptr<X11Display>(new X11Display(display, std::move(options)));
  {
    std::lock_guard lock(result->mutex_);
    // The mutex is taken only to satisfy connectLocked's locking rule; no other thread can see the
    // object yet.
    if (!result->connectLocked()) return Failure(std::string("the display does not connect"));
    std::string missing;
    // Collects every missing extension, comma-separated. Lacking XFIXES and XTEST gives "the X
    // server lacks XFIXES, XTEST".
    for (auto [present, name] : {std::pair{result->shm_, "MIT-SHM"}, std::pair{result->xfixes_, "XFIXES"},
                                 std::pair{result->xtest_, "XTEST"}}) {
      if (!present) missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    if (!missing.empty()) return Failure("the X server lacks " + missing);
  }
  // Failure is not fatal: the error becomes noMonitorsReason, used by describe() and the mirror
  // log.
  auto monitors = VirtualMonitors::open(display, result->shared_->options.log);
  if (monitors) {
    result->shared_->monitors = std::move(monitors).value();
  } else {
    result->shared_->noMonitorsReason = monitors.error();
  }
  return result;
}

bool X11Display::connectLocked() {
  // REQUIRES mutex_ held. A healthy existing connection is reused without a round trip.
  if (connection_) {
    // Reading what is pending (nothing is selected, so at most errors) notices a server that
    // went away without a round trip.
    while (xcb_generic_event_t* e = xcb_poll_for_event(connection_)) std::free(e);
    if (!xcb_connection_has_error(connection_)) return true;
  }
  // A connection in error is dropped and a fresh one is tried.
  if (connection_) xcb_disconnect(connection_);
  connection_ = xcb_connect(shared_->display.c_str(), nullptr);
  if (xcb_connection_has_error(connection_)) {
    xcb_disconnect(connection_);
    connection_ = nullptr;
    // Clearing the flags makes captureAllowed and inputAllowed report false until a later
    // reconnect succeeds.
    shm_ = xfixes_ = xtest_ = false;
    return false;
  }
  shm_ = hasExtension(connection_, "MIT-SHM");
  xfixes_ = hasExtension(connection_, "XFIXES");
  xtest_ = hasExtension(connection_, "XTEST");
  return true;
}

std::string X11Display::describe() const {
  if (shared_->monitors) return "virtual monitors on free RandR outputs";
  return "no virtual monitors: " + shared_->noMonitorsReason;
}

bool X11Display::captureAllowed() {
  std::lock_guard lock(mutex_);
  // Capture needs MIT-SHM and XFIXES; either check may reconnect first.
  return connectLocked() && shm_ && xfixes_;
}

bool X11Display::inputAllowed() {
  std::lock_guard lock(mutex_);
  return connectLocked() && xtest_;
}

// The sizes are unused because the source sizes its monitor in start().
std::unique_ptr<FrameSource> X11Display::makeSource(int, int) {
  return std::make_unique<X11MonitorSource>(shared_);
}

Rect X11Display::desktopBounds() {
  // With monitors, bounds come from VirtualMonitors without touching connection_ or mutex_.
  if (shared_->monitors) return shared_->monitors->desktopBounds();
  std::lock_guard lock(mutex_);
  if (!connectLocked()) return {};
  xcb_screen_t* s = firstScreen(connection_);
  return {0, 0, static_cast<double>(s->width_in_pixels), static_cast<double>(s->height_in_pixels)};
}

std::optional<Point> X11Display::pointer() {
  std::lock_guard lock(mutex_);
  if (!connectLocked()) return std::nullopt;
  xcb_window_t root = firstScreen(connection_)->root;
  Reply<xcb_query_pointer_reply_t> r(
      xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root), nullptr), &std::free);
  // A refused query or lost server gives a null reply and so no position.
  if (!r) return std::nullopt;
  return Point{static_cast<double>(r->root_x), static_cast<double>(r->root_y)};
}

std::unique_ptr<InputInjector> X11Display::makeInjector() {
  auto injector = X11InputInjector::open(shared_->display);
  // A failed injector is logged with an "input:" prefix, and the caller receives null.
  if (!injector) {
    shared_->log("input: " + injector.error());
    return nullptr;
  }
  return std::move(injector).value();
}

RunningApplications X11Display::applications() {
  X11WindowList::Classes classes = windows_->read();
  RunningApplications apps;
  apps.count = static_cast<int>(classes.classes.size());
  // frontmost stays unset when no window is active; count is the number of window classes read.
  if (classes.active) apps.frontmost = entries_->nameFor(*classes.active);
  return apps;
}

}  // namespace lumenbrook
