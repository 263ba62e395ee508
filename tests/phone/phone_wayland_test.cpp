// The built lumenbrook-phone against the built lumenbrook-host on a private headless Mutter:
// the phone's monitor appears, shows a window of the desktop, takes the phone's input, and goes
// with the host.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/desktop/wayland/mutter_desktop.h"
#include "tests/desktop/x_server.h"
#include "tests/support/child_process.h"

namespace lumenbrook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Process = testing::ChildProcess;
using testing::MutterDesktop;

std::vector<std::string> linesOf(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Pixel (x, y) of a PNG as 0xRRGGBB, decoded by the ffmpeg command line.
std::optional<std::uint32_t> pngPixel(const fs::path& png, int width, int x, int y) {
  const fs::path raw = png.string() + ".rgb";
  Process convert("/usr/bin/ffmpeg", {"-loglevel", "error", "-y", "-i", png.string(), "-f", "rawvideo",
                                      "-pix_fmt", "rgb24", raw.string()});
  if (convert.waitForExit() != 0) return std::nullopt;
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
  if (bytes.size() < at + 3) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return (b(0) << 16) | (b(1) << 8) | b(2);
}

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

TEST(PhoneOnWayland, ThePhoneSeesItsNewMonitorDrivesItAndTheMonitorGoesWithTheHost) {
  std::string why;
  auto desktop = MutterDesktop::start(&why);
  if (!desktop) GTEST_SKIP() << "headless Mutter cannot run here: " << why;
  // The desktop's own variables are this process's now, so every child finds it.
  const fs::path dir = desktop->runtimeDir() / "lumenbrook";
  fs::create_directories(dir);
  const fs::path state = dir / "phone.json";
  const std::vector<std::string> hostArgs{"--pair", "--auto-confirm", "--state-dir", (dir / "host").string(),
                                          "--port", "0", "--advertised-host", "127.0.0.1", "--name",
                                          "Test-Host", "--secrets", "files", "--display", "wayland"};
  auto host = std::make_unique<Process>(LB_HOST_EXECUTABLE, hostArgs);
  auto phone = [&](const std::vector<std::string>& args) { return Process(LB_PHONE_EXECUTABLE, args); };

  auto code = Process::lineStartingWith(host->stdoutLines, "LUMENBROOK-PAIR-1:");
  ASSERT_TRUE(code) << Process::joined(host->stderrLines);
  EXPECT_TRUE(Process::anyContains(host->stderrLines, "display: Wayland, as asked"));
  {
    Process pair = phone({"pair", *code, "--state", state.string(), "--yes"});
    ASSERT_EQ(pair.waitForExit(), 0) << Process::joined(pair.stderrLines);
  }
  ASSERT_FALSE(testing::hasVirtualMonitor(desktop->displayState()));

  const fs::path snapshot = dir / "snapshot.png";
  Process stream = phone({"stream", "--state", state.string(), "--screen", "1170x540@1@30", "--seconds", "15",
                          "--snapshot", snapshot.string()});
  ASSERT_TRUE(Process::anyContains(host->stderrLines, "display: virtual monitor 1170x540@30 (Mutter"))
      << Process::joined(host->stderrLines);
  EXPECT_TRUE(MutterDesktop::waitUntil(
      [&] { return testing::hasVirtualMonitor(desktop->displayState(), 1170, 540); }, 5s))
      << desktop->displayState();

  // The monitor is the desktop's only one, so the full-screen window covers it.
  const fs::path events = dir / "events.log";
  auto window = testing::Program::start({"env", "/usr/bin/python3", LB_SOURCE_DIR "/tests/desktop/wayland/solid_window.py",
                                         "3366cc", events.string()},
                                        desktop->environment(), &why);
  ASSERT_TRUE(window) << why;
  auto seen = [&](const std::string& prefix) {
    auto all = linesOf(events);
    return std::any_of(all.begin(), all.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  ASSERT_TRUE(MutterDesktop::waitUntil([&] { return seen("ready"); }, 20s)) << "the GTK window never drew";

  // A window just shown misses its first pointer events: nudge until it sees one.
  ASSERT_TRUE(MutterDesktop::waitUntil(
      [&, n = 0]() mutable {
        Process nudge = phone({"input", "--state", state.string(), "--move", (n++ % 2) ? "-4,0" : "4,0"});
        return nudge.waitForExit() == 0 && MutterDesktop::waitUntil([&] { return seen("motion"); }, 300ms);
      },
      15s))
      << "the window saw no pointer motion";
  // The first key to a new window was seen lost now and then: a throwaway space goes first.
  Process input = phone({"input", "--state", state.string(), "--click", "--key", "space", "--type", "hi"});
  ASSERT_EQ(input.waitForExit(), 0) << Process::joined(input.stderrLines);
  auto typed = [&] {
    std::vector<std::string> keys;
    for (const auto& e : linesOf(events)) {
      if (e == "key press h" || e == "key press i") keys.push_back(e);
    }
    return keys;
  };
  EXPECT_TRUE(MutterDesktop::waitUntil([&] { return seen("button 1 press"); }, 5s));
  EXPECT_TRUE(MutterDesktop::waitUntil([&] { return typed().size() >= 2; }, 5s));
  EXPECT_EQ(typed(), (std::vector<std::string>{"key press h", "key press i"}));

  ASSERT_EQ(stream.waitForExit(30s), 0) << Process::joined(stream.stderrLines);
  // The pointer, drawn in, sits in the top left corner.
  for (auto [x, y] : {std::pair{585, 270}, {1164, 5}, {5, 534}, {1164, 534}}) {
    auto pixel = pngPixel(snapshot, 1170, x, y);
    ASSERT_TRUE(pixel);
    EXPECT_TRUE(near(*pixel, 0x3366cc, 24)) << std::hex << *pixel << " at " << std::dec << x << "," << y;
  }

  // Killed while streaming, the host takes its monitor with it: it was Mutter's only for the
  // host's bus connection.
  Process again = phone({"stream", "--state", state.string(), "--screen", "1170x540@1@30", "--seconds", "30"});
  ASSERT_TRUE(host->stderrLines.waitUntil(
      [](const std::vector<std::string>& all) { return count(all, "display: virtual monitor 1170x540@30") >= 2; }));
  ASSERT_TRUE(MutterDesktop::waitUntil(
      [&] { return testing::hasVirtualMonitor(desktop->displayState(), 1170, 540); }, 5s));
  ::kill(host->pid(), SIGKILL);
  host->waitForExit();
  EXPECT_TRUE(MutterDesktop::waitUntil([&] { return !testing::hasVirtualMonitor(desktop->displayState()); }, 5s))
      << desktop->displayState();
}

}  // namespace
}  // namespace lumenbrook
