/*
 * Chooses the display the streamer captures. planDesktop decides, with no side effects, from the
 * asked choice and the session variables that SessionEnvironment::current reads. makeDesktop
 * carries the plan out and logs one line through the optional log. It returns nullptr whenever the
 * test pattern is to be streamed, either as planned or because the chosen display failed to open.
 */
#include "desktop/desktop.h"

#include <cstdlib>

#include "desktop/wayland/wayland_display.h"
#include "desktop/x11/x11_display.h"

namespace lumenbrook {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so an empty DISPLAY leads to the test pattern.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Names must match exactly, case included; anything else gives nullopt for the caller to handle.
std::optional<DisplayChoice> parseDisplayChoice(std::string_view text) {
  if (text == "auto") return DisplayChoice::automatic;
  if (text == "wayland") return DisplayChoice::wayland;
  if (text == "x11") return DisplayChoice::x11;
  if (text == "pattern") return DisplayChoice::pattern;
  return std::nullopt;
}

SessionEnvironment SessionEnvironment::current() {
  return {variable("WAYLAND_DISPLAY"), variable("XDG_SESSION_TYPE"), variable("DISPLAY")};
}

DesktopPlan planDesktop(DisplayChoice choice, const SessionEnvironment& session) {
  using Kind = DesktopPlan::Kind;
  if (choice == DisplayChoice::pattern) {
    return {Kind::pattern, "", "display: the test pattern, as asked"};
  }
  if (choice == DisplayChoice::wayland) {
    return {Kind::wayland, "", "display: Wayland, as asked"};
  }
  if (choice == DisplayChoice::automatic) {
    // X clients of a Wayland session (Xwayland) see only other X clients: capturing or driving
    // its root window would show and move nothing of the real desktop.
    const bool wayland = session.waylandDisplay || session.sessionType == "wayland";
    if (wayland) {
      return {Kind::wayland, "", "display: Wayland session"};
    }
  }
  // Reached for x11, and for automatic outside a Wayland session. An x11 choice without DISPLAY
  // also falls back to the pattern.
  if (!session.display) {
    return {Kind::pattern, "", "display: no X display ($DISPLAY is not set); streaming the test pattern"};
  }
  return {Kind::x11, *session.display, "display: X11 on " + *session.display};
}

std::unique_ptr<DisplayBackend> makeDesktop(DisplayChoice choice, const SessionEnvironment& session,
                                            const DesktopLog& log) {
  auto say = [&](const std::string& line) {
    // log may be empty; say then drops the line.
    if (log) log(line);
  };
  DesktopPlan plan = planDesktop(choice, session);
  switch (plan.kind) {
    case DesktopPlan::Kind::pattern:
      say(plan.reason);
      return nullptr;
    case DesktopPlan::Kind::wayland: {
      WaylandDisplay::Options options;
      options.log = log;
      auto display = WaylandDisplay::open(options);
      // A failed Wayland open does not fall back to X11.
      if (!display) {
        // Other compositors' portals are not supported yet; Xwayland alone shows nothing of the
        // desktop.
        say(plan.reason + ", but it cannot be captured (" + display.error() + "); streaming the test pattern");
        return nullptr;
      }
      say(plan.reason + " (" + display.value()->describe() + ")");
      return std::move(display).value();
    }
    case DesktopPlan::Kind::x11:
      // Opening X11 follows the switch.
      break;
  }
  X11Display::Options options;
  options.log = log;
  auto display = X11Display::open(plan.display, options);
  if (!display) {
    say("display: X11 on " + plan.display + " is not usable (" + display.error() +
        "); streaming the test pattern");
    return nullptr;
  }
  say(plan.reason + " (" + display.value()->describe() + ")");
  // Moves the owned display out of the result.
  return std::move(display).value();
}

}  // namespace lumenbrook
