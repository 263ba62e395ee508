#pragma once
// One remote-desktop session of GNOME's Mutter with a screen cast of a virtual monitor: the
// monitor appears once a PipeWire consumer connects to node() with a fixed size, and input
// sent through the session lands on the whole desktop, pointer positions in the virtual
// monitor's pixels. Everything the session made ends with it: stopping it, closing its bus
// connection, or this process dying removes the monitor.
//
// Threads: a thread of its own ("mutter-bus") reads the bus for the compositor's Closed
// signal. Every member may be called from any thread; input calls wait for the compositor's
// reply (a round trip on this machine), so that events keep their order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/util/result.h"

namespace lumenbrook {

class MutterSession {
 public:
  struct Options {
    // How long RecordVirtual may take to announce its PipeWire node.
    std::chrono::milliseconds nodeTimeout{5000};
    // Runs once on the bus thread when the compositor ends the session on its own (it exits,
    // or another client takes over); not when this object stops it.
    std::function<void()> closed;
  };

  // Whether this session bus has Mutter's remote-desktop and screen-cast interfaces; `why`
  // says what is missing.
  [[nodiscard]] static bool available(std::string* why);

  // Connects to the session bus ($DBUS_SESSION_BUS_ADDRESS) and creates the sessions and the
  // virtual stream (embedded cursor). Blocks until the stream's node is known; the error says
  // which step failed.
  [[nodiscard]] static Result<std::unique_ptr<MutterSession>, std::string> open(Options options);

  // Stops the session and closes the connection. REQUIRES: not called on the bus thread
  // (from the closed callback).
  ~MutterSession();
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  std::uint32_t node() const { return node_; }
  // Whether the compositor has ended the session.
  bool closed() const;

  // Input; dropped once the session is closed.
  void pointerMotion(double x, double y);         // virtual monitor's pixels
  void pointerButton(int evdevButton, bool pressed);
  void pointerAxis(double dx, double dy, std::uint32_t flags);  // pixels, positive down/right
  void pointerAxisDiscrete(std::uint32_t axis, int steps);      // axis 0 vertical, 1 horizontal
  void keysym(std::uint32_t keysym, bool pressed);
  void keycode(std::uint32_t evdevKeycode, bool pressed);

  // NotifyPointerAxis flags.
  static constexpr std::uint32_t axisFinish = 1;
  static constexpr std::uint32_t axisSourceFinger = 4;

  struct State;

 private:
  explicit MutterSession(std::shared_ptr<State> state, std::uint32_t node);
  std::shared_ptr<State> state_;
  std::uint32_t node_ = 0;
};

}  // namespace lumenbrook
