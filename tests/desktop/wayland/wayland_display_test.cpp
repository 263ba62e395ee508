#include "desktop/wayland/wayland_display.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "tests/desktop/wayland/mutter_desktop.h"

namespace lumenbrook {
namespace {

using namespace std::chrono_literals;
using testing::MutterDesktop;

// Frames a source delivered, for the test thread to wait on.
class Frames {
 public:
  FrameSource::Deliver deliver() {
    return [this](VideoFrame f) {
      {
        std::lock_guard lock(mutex_);
        ++count_;
        last_ = std::move(f);
      }
      changed_.notify_all();
    };
  }
  // The first frame after `after` frames that satisfies `ok`, waiting up to `timeout`.
  std::optional<VideoFrame> waitFor(const std::function<bool(const VideoFrame&)>& ok, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<VideoFrame> found;
    changed_.wait_for(lock, timeout, [&] {
      if (last_ && ok(*last_)) found = last_;
      return found.has_value();
    });
    return found;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::optional<VideoFrame> last_;
};

// Blue, green, red of pixel (x, y).
std::array<int, 3> bgr(const VideoFrame& f, int x, int y) {
  ByteView row = f.row(y);
  return {row[4 * x], row[4 * x + 1], row[4 * x + 2]};
}

class WaylandDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desktop_ = MutterDesktop::start(&why);
    if (!desktop_) GTEST_SKIP() << "headless Mutter cannot run here: " << why;
    WaylandDisplay::Options options;
    options.log = [this](const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    };
    auto display = WaylandDisplay::open(options);
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(display).value();
  }
  void TearDown() override {
    window_.reset();
    display_.reset();
    desktop_.reset();
  }

  // A full-screen window of `rgb` (0xRRGGBB) that logs its input to events_; true once drawn.
  bool openWindow(std::uint32_t rgb) {
    events_ = desktop_->runtimeDir() / "events.log";
    std::ostringstream colour;
    colour << std::hex << rgb;
    std::string why;
    // Program runs what PATH finds; env runs an absolute path (the system Python has GTK).
    window_ = testing::Program::start({"env", "/usr/bin/python3", LB_SOURCE_DIR "/tests/desktop/wayland/solid_window.py",
                                       colour.str(), events_.string()},
                                      desktop_->environment(), &why);
    if (!window_) ADD_FAILURE() << why;
    return window_ && waitForEvent("ready", 20s);
  }
  std::vector<std::string> events() {
    std::vector<std::string> lines;
    std::ifstream in(events_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool waitForEvent(const std::string& prefix, std::chrono::milliseconds timeout) {
    return MutterDesktop::waitUntil(
        [&] {
          for (const auto& e : events()) {
            if (e.starts_with(prefix)) return true;
          }
          return false;
        },
        timeout);
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  std::unique_ptr<MutterDesktop> desktop_;
  std::unique_ptr<WaylandDisplay> display_;
  std::unique_ptr<testing::Program> window_;
  std::filesystem::path events_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(WaylandDisplayTest, AStreamGetsAMonitorOfItsSizeThatStopRemoves) {
  EXPECT_EQ(display_->name(), "wayland");
  EXPECT_TRUE(display_->captureAllowed());
  EXPECT_FALSE(display_->inputAllowed()) << "no stream runs, so there is no session to take input";
  ASSERT_FALSE(testing::hasVirtualMonitor(desktop_->displayState()));

  Frames frames;
  auto source = display_->makeSource(1080, 2340);
  source->start(1080, 2340, 30, frames.deliver());
  // Mutter sometimes starts a stream only when it is made again (after 4 s).
  auto first = frames.waitFor([](const VideoFrame&) { return true; }, 25s);
  ASSERT_TRUE(first) << "no frame within 25 s: " << ::testing::PrintToString(logLines());
  EXPECT_TRUE(first->valid());
  EXPECT_EQ(first->width, 1080);
  EXPECT_EQ(first->height, 2340);
  EXPECT_TRUE(testing::hasVirtualMonitor(desktop_->displayState(), 1080, 2340)) << desktop_->displayState();
  EXPECT_EQ(display_->desktopBounds(), (Rect{0, 0, 1080, 2340}));
  EXPECT_TRUE(display_->inputAllowed());
  EXPECT_EQ(display_->applications(), RunningApplications{});

  source->stop();
  const int stopped = frames.count();
  EXPECT_TRUE(MutterDesktop::waitUntil([&] { return !testing::hasVirtualMonitor(desktop_->displayState()); }, 5s))
      << desktop_->displayState();
  EXPECT_FALSE(display_->inputAllowed());
  EXPECT_EQ(frames.count(), stopped) << "a frame came after stop()";
}

TEST_F(WaylandDisplayTest, FramesShowTheClientsWindowAndKeepComingWhileItIsStill) {
  Frames frames;
  auto source = display_->makeSource(640, 480);
  source->start(640, 480, 30, frames.deliver());
  ASSERT_TRUE(frames.waitFor([](const VideoFrame&) { return true; }, 25s)) << "no frame within 15 s";
  ASSERT_TRUE(openWindow(0x3366cc));
  const std::array<int, 3> colour{0xcc, 0x66, 0x33};
  auto near = [&](std::array<int, 3> p) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(p[i] - colour[i]) > 2) return false;
    }
    return true;
  };
  // The window is shown before it is made full-screen: wait for the whole frame.
  auto covered = [&](const VideoFrame& f) {
    for (auto [x, y] : {std::pair{320, 240}, {1, 1}, {638, 1}, {1, 478}, {638, 478}}) {
      if (!near(bgr(f, x, y))) return false;
    }
    return true;
  };
  auto shown = frames.waitFor(covered, 10s);
  ASSERT_TRUE(shown) << "the full-screen window's colour never covered the frame";
  // Nothing changes on the screen now; the source still delivers at its low steady rate.
  const int before = frames.count();
  const auto since = shown->ptsMicros;
  ASSERT_TRUE(frames.waitFor([&](const VideoFrame& f) { return f.ptsMicros >= since + 500'000; }, 5s));
  EXPECT_GE(frames.count() - before, 2);
}

HostEvent mouse(HostEvent::Type type, double x, double y) {
  HostEvent e;
  e.type = type;
  e.location = {x, y};
  return e;
}
HostEvent key(HostEvent::Type type, std::uint16_t code, std::optional<std::uint64_t> flags) {
  HostEvent e;
  e.type = type;
  e.keyCode = code;
  e.flags = flags;
  return e;
}
HostEvent wheel(std::uint32_t count, std::int32_t wheel1, std::optional<std::uint64_t> flags = {}) {
  HostEvent e;
  e.type = HostEvent::Type::scrollWheel;
  e.wheelCount = count;
  e.wheel1 = wheel1;
  e.flags = flags;
  return e;
}

TEST_F(WaylandDisplayTest, InputReachesTheWindowAndNothingStaysHeld) {
  using T = HostEvent::Type;
  constexpr std::uint64_t shift = 0x20000, command = 0x100000;
  Frames frames;
  auto source = display_->makeSource(640, 480);
  source->start(640, 480, 30, frames.deliver());
  ASSERT_TRUE(frames.waitFor([](const VideoFrame&) { return true; }, 25s));
  ASSERT_TRUE(openWindow(0x808080));
  // Input to a window still on its way to full screen was seen lost: wait until it covers the
  // monitor.
  ASSERT_TRUE(frames.waitFor(
      [](const VideoFrame& f) {
        for (auto [x, y] : {std::pair{320, 240}, {1, 1}, {638, 478}}) {
          if (bgr(f, x, y) != std::array<int, 3>{0x80, 0x80, 0x80}) return false;
        }
        return true;
      },
      10s));
  auto injector = display_->makeInjector();
  ASSERT_TRUE(injector);
  // The first key to a new window was seen lost now and then: a throwaway Shift.
  injector->post(key(T::keyDown, 56, shift));
  injector->post(key(T::keyUp, 56, 0));

  // A window that has just been shown misses the first pointer events: move until it sees one.
  bool moved = MutterDesktop::waitUntil(
      [&, n = 0]() mutable {
        injector->post(mouse(T::mouseMoved, 300 + (n++ % 2), 200));
        return waitForEvent("motion", 100ms);
      },
      10s);
  ASSERT_TRUE(moved) << ::testing::PrintToString(events());
  injector->post(mouse(T::leftMouseDown, 100, 120));
  injector->post(mouse(T::leftMouseUp, 100, 120));
  injector->post(mouse(T::rightMouseDown, 200, 50));
  injector->post(mouse(T::rightMouseUp, 200, 50));
  EXPECT_EQ(display_->pointer(), (Point{200, 50}));
  for (auto flags : {std::uint64_t{0}, shift}) {
    injector->post(key(T::keyDown, 0, flags));  // "a"
    injector->post(key(T::keyUp, 0, flags));
  }
  HostEvent text = key(T::keyDown, 0, std::nullopt);
  text.unicodeText = u"Hi!\n";
  injector->post(text);
  injector->post(wheel(2, -30));  // the phone's sign: negative scrolls down
  injector->post(mouse(T::mouseMoved, 300, 300));
  injector->post(wheel(1, 40, command));            // two clicks of zoom in
  injector->post(mouse(T::leftMouseDown, 300, 300));
  injector->post(key(T::keyDown, 1, shift));  // "S" held
  injector->releaseAll();

  // The last event: the release of the button held when everything was released.
  MutterDesktop::waitUntil(
      [&] {
        auto all = events();
        return std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.starts_with("button"); }) >= 6;
      },
      5s);
  struct Button {
    std::string what;
    int x = 0, y = 0;
  };
  std::vector<Button> buttons;
  std::vector<std::string> keys, scrolls;
  for (const auto& e : events()) {
    char kind[16] = {};
    int n = 0, x = 0, y = 0;
    if (std::sscanf(e.c_str(), "button %d %15s %d %d", &n, kind, &x, &y) == 4) {
      buttons.push_back({std::to_string(n) + " " + kind, x, y});
    }
    if (e.starts_with("key press") && e != "key press Shift_L" && e != "key press Control_L") keys.push_back(e);
    if (e.starts_with("scroll") || e.starts_with("zoom")) scrolls.push_back(e);
  }
  // Positions are checked loosely: on Mutter 43 a button right after an absolute motion was
  // seen to land while the pointer was still on its way there (press and release at one
  // position arrived 20 px apart).
  const std::vector<Button> sent{{"1 press", 100, 120}, {"1 release", 100, 120}, {"3 press", 200, 50},
                                 {"3 release", 200, 50},  {"1 press", 300, 300},   {"1 release", 300, 300}};
  ASSERT_EQ(buttons.size(), sent.size()) << ::testing::PrintToString(events());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(buttons[i].what, sent[i].what) << i;
    EXPECT_NEAR(buttons[i].x, sent[i].x, 100) << i;
    EXPECT_NEAR(buttons[i].y, sent[i].y, 100) << i;
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("key press a", "key press A", "key press H", "key press i",
                                           "key press exclam", "key press Return", "key press S"));
  ASSERT_GE(scrolls.size(), 3u) << ::testing::PrintToString(scrolls);
  double scrollX = 1, scrollY = 0;
  ASSERT_EQ(std::sscanf(scrolls[0].c_str(), "scroll %lf %lf", &scrollX, &scrollY), 2) << scrolls[0];
  EXPECT_EQ(scrollX, 0);
  EXPECT_GT(scrollY, 0) << "scrolling down";
  EXPECT_THAT(scrolls, ::testing::Contains("zoom UP"));
  EXPECT_THAT(scrolls, ::testing::Not(::testing::Contains("zoom DOWN")));
}

TEST_F(WaylandDisplayTest, TheMonitorGoesWhenItsOwnerIsKilled) {
  const auto marker = desktop_->runtimeDir() / "first-frame";
  std::string why;
  auto holder = testing::Program::start({"env", LB_HOLD_MONITOR, "800", "600", marker.string()}, desktop_->environment(), &why);
  ASSERT_TRUE(holder) << why;
  ASSERT_TRUE(MutterDesktop::waitUntil([&] { return std::filesystem::exists(marker); }, 20s))
      << "the holder got no frame";
  ASSERT_TRUE(testing::hasVirtualMonitor(desktop_->displayState(), 800, 600));
  holder->stop(SIGKILL);
  EXPECT_TRUE(MutterDesktop::waitUntil([&] { return !testing::hasVirtualMonitor(desktop_->displayState()); }, 5s))
      << desktop_->displayState();
}

TEST_F(WaylandDisplayTest, ACompositorThatGoesAwayEndsTheStream) {
  Frames frames;
  auto source = display_->makeSource(640, 480);
  source->start(640, 480, 30, frames.deliver());
  ASSERT_TRUE(frames.waitFor([](const VideoFrame&) { return true; }, 25s));
  desktop_->stopCompositor();
  EXPECT_TRUE(MutterDesktop::waitUntil(
      [&] {
        for (const auto& l : logLines()) {
          if (l.find("the compositor closed the virtual monitor") != std::string::npos) return true;
        }
        return false;
      },
      5s));
  EXPECT_FALSE(display_->inputAllowed());
  source->stop();  // returns: nothing waits on the dead compositor
}

}  // namespace
}  // namespace lumenbrook
