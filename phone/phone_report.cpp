/*
 * Formats what the phone shows a person: the question that compares pairing codes, one status line
 * per computer, and stream figures as labelled lines or as one JSON object. Non-finite numbers
 * come out as 0 in both the text and the JSON forms. fixed() is shared by statusLine and
 * figuresText, and groupedCode feeds codeQuestion.
 */
#include "phone/phone_report.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "core/util/json.h"

namespace lumenbrook {

namespace {

// Writes the value with the given number of decimals, so fixed(3.14159, 2) gives "3.14". NaN and
// infinities are printed as 0.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, std::isfinite(value) ? value : 0.0);
  return text;
}

}  // namespace

// Only exactly six ASCII digits get split, so "123456" becomes "123 456". Any other text,
// including "12345" or "12a456", is returned unchanged.
std::string groupedCode(std::string_view code) {
  bool digits = code.size() == 6;
  for (char c : code) digits = digits && c >= '0' && c <= '9';
  if (!digits) return std::string(code);
  return std::string(code.substr(0, 3)) + " " + std::string(code.substr(3));
}

std::string codeQuestion(std::string_view code) {
  return "Does the computer show " + printable(groupedCode(code)) + "? [y/n]";
}

// The first part follows the colon after a space, and later parts are joined with ", ". This
// gives, for example, "Name: battery 80% (charging), disk 12.3 of 256.0 GB free (95% used), 4 apps
// running, up 3.5 h".
std::string statusLine(const MacStatus& status) {
  std::string line = printable(status.name) + ":";
  std::string sep = " ";
  auto part = [&](const std::string& text) {
    line += sep + text;
    sep = ", ";
  };
  if (status.batteryPercent) {
    std::string battery = "battery " + std::to_string(*status.batteryPercent) + "%";
    // The charging note appears only when it is known. With no battery figure, "no battery" is
    // written and the charging state is ignored.
    if (status.charging) battery += *status.charging ? " (charging)" : " (not charging)";
    part(battery);
  } else {
    part("no battery");
  }
  part("disk " + fixed(status.diskFreeGB, 1) + " of " + fixed(status.diskTotalGB, 1) +
       " GB free (" + std::to_string(static_cast<int>(std::lround(status.diskUsedFraction() * 100))) +
       "% used)");
  if (status.frontmostApp) part("frontmost " + printable(*status.frontmostApp));
  // "app" is used only for exactly one, and "apps" for everything else, including zero.
  part(std::to_string(status.runningApps) + (status.runningApps == 1 ? " app" : " apps") +
       " running");
  part("up " + fixed(status.uptimeHours, 1) + " h");
  return line;
}

// Produces one "label: value" line per figure, each ending in a newline. A missing latency is
// shown as "none", and the bit rate is divided by 1e6 to give Mbit/s.
std::string figuresText(const StreamClient::Figures& f) {
  auto latency = [](const std::optional<double>& ms) {
    return ms ? fixed(*ms, 1) + " ms" : std::string("none");
  };
  std::string out;
  auto line = [&](std::string_view label, const std::string& value) {
    out += std::string(label) + ": " + value + "\n";
  };
  line("stream", std::to_string(f.stream) + " (" + std::to_string(f.width) + "x" +
                     std::to_string(f.height) + ")");
  line("seconds", fixed(f.seconds, 2));
  line("frames decoded", std::to_string(f.framesDecoded));
  line("frames per second", fixed(f.framesPerSecond, 1));
  line("keyframes", std::to_string(f.keyframes));
  line("bytes", std::to_string(f.bytes));
  line("bit rate", fixed(f.bitsPerSecond / 1e6, 2) + " Mbit/s");
  line("fragments", std::to_string(f.fragments));
  line("duplicates", std::to_string(f.duplicates));
  line("NACKs sent", std::to_string(f.nacks));
  line("keyframe requests", std::to_string(f.keyframeRequests));
  line("resends received", std::to_string(f.resendsReceived));
  line("frames lost", std::to_string(f.framesLost));
  std::string delivered = std::to_string(f.framesDelivered) + " of " + std::to_string(f.framesSent);
  // The percentage is added only when some frames were sent, which avoids dividing by zero. For
  // example, 95 of 100 gives "95 of 100 (95.0%)".
  if (f.framesSent > 0) {
    const double share = 100.0 * static_cast<double>(f.framesDelivered) / static_cast<double>(f.framesSent);
    delivered += " (" + fixed(share, 1) + "%)";
  }
  line("frames delivered", delivered);
  line("longest stall", fixed(f.longestStallMs, 1) + " ms");
  line("datagrams refused", std::to_string(f.datagramsRefused));
  line("latency median", latency(f.latencyMedianMs));
  line("latency p95", latency(f.latencyP95Ms));
  return out;
}

// Uses the same figures as figuresText, under camelCase keys. Counts stay whole numbers,
// bitsPerSecond is raw rather than Mbit/s, and a missing latency becomes JSON null.
std::string figuresJson(const StreamClient::Figures& f) {
  auto number = [](double v) { return std::isfinite(v) ? Json(v) : Json(0.0); };
  auto optional = [&](const std::optional<double>& v) { return v ? number(*v) : Json(nullptr); };
  Json j = Json::object();
  j["stream"] = f.stream;
  j["width"] = f.width;
  j["height"] = f.height;
  j["seconds"] = number(f.seconds);
  j["framesDecoded"] = f.framesDecoded;
  j["framesPerSecond"] = number(f.framesPerSecond);
  j["keyframes"] = f.keyframes;
  j["bytes"] = f.bytes;
  j["bitsPerSecond"] = number(f.bitsPerSecond);
  j["fragments"] = f.fragments;
  j["duplicates"] = f.duplicates;
  j["nacks"] = f.nacks;
  j["keyframeRequests"] = f.keyframeRequests;
  j["resendsReceived"] = f.resendsReceived;
  j["framesLost"] = f.framesLost;
  j["framesDelivered"] = f.framesDelivered;
  j["framesSent"] = f.framesSent;
  j["longestStallMs"] = number(f.longestStallMs);
  j["datagramsRefused"] = f.datagramsRefused;
  j["latencyMedianMs"] = optional(f.latencyMedianMs);
  j["latencyP95Ms"] = optional(f.latencyP95Ms);
  return dumpJson(j);
}

}  // namespace lumenbrook
