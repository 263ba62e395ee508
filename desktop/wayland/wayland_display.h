#pragma once
// The Wayland backend on GNOME's Mutter: each stream gets a virtual monitor of its size from a
// remote-desktop session of its own (MutterSession), captured through PipeWire, and the
// phone's input goes through the session of the stream that runs now, pointer positions in
// that monitor's pixels. The desktop's bounds are that monitor's; applications() tells
// nothing (Wayland does not let clients see others' windows).
//
// Lifetime: sources and injectors it made may outlive it; they keep what they need.

#include <chrono>
#include <memory>
#include <string>

#include "core/util/result.h"
#include "desktop/desktop.h"
#include "desktop/wayland/capture_pacer.h"

namespace lumenbrook {

class WaylandDisplay final : public DisplayBackend {
 public:
  struct Options {
    DesktopLog log;
    // Capture times count from here (the steady clock's epoch: readable by a phone on loopback).
    std::chrono::steady_clock::time_point origin{};
    CaptureTiming timing{};
    // How many times a stream whose first picture does not come is made again before its
    // source gives up.
    int attempts = 3;
  };

  // Checks that the session bus has Mutter's remote-desktop and screen-cast interfaces; the
  // error says what is missing.
  [[nodiscard]] static Result<std::unique_ptr<WaylandDisplay>, std::string> open(Options options);

  std::string describe() const { return "GNOME Mutter virtual monitors over PipeWire"; }

  std::string name() const override { return "wayland"; }
  bool captureAllowed() override;
  bool inputAllowed() override;
  std::unique_ptr<FrameSource> makeSource(int width, int height) override;
  Rect desktopBounds() override;
  std::optional<Point> pointer() override;
  std::unique_ptr<InputInjector> makeInjector() override;

  // What sources and injectors share with the display; public for wayland_display.cpp.
  struct Shared;

 private:
  explicit WaylandDisplay(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace lumenbrook
