#include "tests/desktop/wayland/mutter_desktop.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "desktop/wayland/mutter_session.h"

namespace lumenbrook::testing {
namespace {

constexpr const char* waylandName = "wayland-lb";

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace

std::unique_ptr<MutterDesktop> MutterDesktop::start(std::string* why) {
  char pattern[] = "/tmp/lb-mutter-XXXXXX";
  if (!::mkdtemp(pattern)) {
    *why = "no temporary directory";
    return nullptr;
  }
  auto desktop = std::unique_ptr<MutterDesktop>(new MutterDesktop());
  desktop->dir_ = pattern;
  ::chmod(pattern, 0700);
  const std::string bus = "unix:path=" + (desktop->dir_ / "bus").string();
  for (auto [name, value] : {std::pair{"XDG_RUNTIME_DIR", desktop->dir_.string()},
                             std::pair{"DBUS_SESSION_BUS_ADDRESS", bus}, std::pair{"WAYLAND_DISPLAY", std::string(waylandName)}}) {
    const char* old = std::getenv(name);
    desktop->saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  // An X display of an outer session must not draw Mutter or its clients there.
  const char* display = std::getenv("DISPLAY");
  desktop->saved_.emplace_back("DISPLAY", display ? std::optional<std::string>(display) : std::nullopt);
  ::unsetenv("DISPLAY");

  auto launch = [&](std::vector<std::string> args) {
    auto program = Program::start(args, desktop->environment(), why);
    if (!program) return false;
    desktop->programs_.push_back(std::move(program));
    return true;
  };
  if (!launch({"dbus-daemon", "--session", "--nofork", "--address=" + bus})) return nullptr;
  if (!waitUntil([&] { return std::filesystem::exists(desktop->dir_ / "bus"); }, std::chrono::seconds(10))) {
    *why = "the session bus did not start";
    return nullptr;
  }
  // Without WirePlumber, consumers never get linked to Mutter's streams.
  if (!launch({"pipewire"}) || !launch({"wireplumber"})) return nullptr;
  if (!launch({"mutter", "--headless", "--wayland", "--no-x11", std::string("--wayland-display=") + waylandName})) {
    return nullptr;
  }
  if (!waitUntil([] { return MutterSession::available(nullptr); }, std::chrono::seconds(20)) ||
      !waitUntil([&] { return std::filesystem::exists(desktop->dir_ / "pipewire-0"); }, std::chrono::seconds(10))) {
    *why = "mutter --headless did not come up on the private session bus";
    return nullptr;
  }
  return desktop;
}

MutterDesktop::~MutterDesktop() {
  while (!programs_.empty()) programs_.pop_back();  // Mutter first, the bus last
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void MutterDesktop::stopCompositor() {
  if (programs_.size() == 4) programs_.back()->stop(SIGKILL);
}

std::vector<std::string> MutterDesktop::environment() const {
  return {"XDG_RUNTIME_DIR=" + dir_.string(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "bus").string(),
          std::string("WAYLAND_DISPLAY=") + waylandName, "GDK_BACKEND=wayland", "NO_AT_BRIDGE=1",
          "GSETTINGS_BACKEND=memory"};
}

std::string MutterDesktop::displayState() const {
  return run("gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig "
             "-m org.gnome.Mutter.DisplayConfig.GetCurrentState 2>/dev/null");
}

bool MutterDesktop::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool hasVirtualMonitor(const std::string& state, int width, int height) {
  return hasVirtualMonitor(state) &&
         state.find("'" + std::to_string(width) + "x" + std::to_string(height) + "@") != std::string::npos;
}

bool hasVirtualMonitor(const std::string& state) { return state.find("Virtual remote monitor") != std::string::npos; }

}  // namespace lumenbrook::testing
