#pragma once
// A private GNOME desktop for the Wayland tests: a session bus, PipeWire with WirePlumber and
// `mutter --headless --wayland --no-x11` in a temporary XDG_RUNTIME_DIR, which this process's
// environment points at while it lives (the backend finds them as a desktop session's own).
// Everything it started is killed and the directory removed on destruction.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/desktop/x_server.h"

namespace lumenbrook::testing {

class MutterDesktop {
 public:
  // Null, with `why` set, when a program is missing or Mutter does not come up.
  static std::unique_ptr<MutterDesktop> start(std::string* why);
  ~MutterDesktop();
  MutterDesktop(const MutterDesktop&) = delete;
  MutterDesktop& operator=(const MutterDesktop&) = delete;

  const std::filesystem::path& runtimeDir() const { return dir_; }
  // The variables a client of this desktop needs ("NAME=value").
  std::vector<std::string> environment() const;

  // Kills Mutter, as a crash would; the bus and PipeWire stay.
  void stopCompositor();

  // Mutter's DisplayConfig.GetCurrentState as gdbus prints it; empty when it does not answer.
  std::string displayState() const;

  // Whether `done()` holds within `timeout`, asked every 20 ms.
  static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  MutterDesktop() = default;

  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // variables replaced
  std::vector<std::unique_ptr<Program>> programs_;                         // in starting order
};

// Whether the GetCurrentState text lists a virtual monitor whose mode is `width` x `height`.
bool hasVirtualMonitor(const std::string& state, int width, int height);
bool hasVirtualMonitor(const std::string& state);

}  // namespace lumenbrook::testing
