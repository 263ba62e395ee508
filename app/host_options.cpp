/*
 * Turns the host's command-line arguments into a HostOptions value and supplies the usage text.
 * parseHostOptions walks the arguments once, left to right. Flags set a bool, and each valued
 * option takes the next argument and checks it with the port or seconds helpers or with the
 * display and secrets parsers. The first unknown option, missing value or bad value stops the walk
 * with a sentence for the user. A repeated option keeps its last value.
 */
#include "app/host_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace lumenbrook {

namespace {

// Accepts only a whole decimal number with no sign, spaces or trailing text. The range is checked
// after from_chars into unsigned, so "70000" is refused rather than wrapped, while "0" passes.
std::optional<std::uint16_t> port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The view is copied because strtod needs a terminated string. All of the text must be consumed,
// so "2s" fails, and infinities, NaN and negatives are refused, while "0" and "1.5" pass.
std::optional<double> seconds(std::string_view text) {
  std::string s(text);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

}  // namespace

Result<HostOptions, std::string> parseHostOptions(const std::vector<std::string_view>& args) {
  HostOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--pair") {
      o.pair = true;
      continue;
    }
    if (a == "--auto-confirm") {
      o.autoConfirm = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    // Each of these options takes the following argument as its value even when it starts with
    // dashes, so "--name --pair" names the host "--pair".
    const bool takesValue = a == "--state-dir" || a == "--port" || a == "--name" ||
                            a == "--advertised-host" || a == "--status-interval" ||
                            a == "--display" || a == "--secrets";
    if (!takesValue) return Failure{"unknown option " + std::string(a)};
    if (i + 1 >= args.size()) return Failure{std::string(a) + " needs a value"};
    std::string_view v = args[++i];
    if (a == "--state-dir") {
      if (v.empty()) return Failure{std::string("--state-dir needs a directory")};
      o.stateDir = std::filesystem::path(v);
    } else if (a == "--port") {
      o.port = port(v);
      if (!o.port) return Failure{"--port needs a number from 0 to 65535, not " + std::string(v)};
    } else if (a == "--name") {
      if (v.empty()) return Failure{std::string("--name needs a name")};
      o.name = std::string(v);
    } else if (a == "--advertised-host") {
      if (v.empty()) return Failure{std::string("--advertised-host needs a host name")};
      o.advertisedHost = std::string(v);
    } else if (a == "--display") {
      auto choice = parseDisplayChoice(v);
      if (!choice) return Failure{"--display needs auto, wayland, x11 or pattern, not " + std::string(v)};
      o.display = *choice;
    } else if (a == "--secrets") {
      auto choice = parseSecretsChoice(v);
      if (!choice) return Failure{"--secrets needs auto, keyring or files, not " + std::string(v)};
      o.secrets = *choice;
    } else {
      // Only --status-interval can reach this branch, since takesValue admits no other name.
      o.statusInterval = seconds(v);
      if (!o.statusInterval) {
        return Failure{"--status-interval needs a number of seconds, not " + std::string(v)};
      }
    }
  }
  return o;
}

std::string_view hostUsage() {
  return "usage: lumenbrook-host [--state-dir DIR] [--port N] [--name NAME]\n"
         "                       [--advertised-host HOST] [--pair] [--auto-confirm]\n"
         "                       [--status-interval S] [--display auto|wayland|x11|pattern]\n"
         "                       [--secrets auto|keyring|files]\n"
         "--display: auto (a Wayland session's GNOME Mutter, else the session's X display when\n"
         "it connects, else the test pattern), wayland (GNOME Mutter on the session bus),\n"
         "x11 (the X display in $DISPLAY) or pattern (every stream shows the test pattern).\n"
         "--secrets: auto (the desktop keyring when it answers, else owner-only files in the\n"
         "state directory), keyring (the same, said louder when it does not answer) or files.\n";
}

}  // namespace lumenbrook
