// Holds one stream's virtual monitor for the Wayland tests until it is killed, so that a test
// can see what the compositor does when the owning process dies. Usage:
//   hold_monitor WIDTH HEIGHT MARKER   (MARKER is created once the first picture has come)
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "desktop/wayland/wayland_display.h"

int main(int argc, char** argv) {
  using namespace lumenbrook;
  if (argc != 4) return 2;
  auto display = WaylandDisplay::open({});
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }
  auto source = display.value()->makeSource(std::atoi(argv[1]), std::atoi(argv[2]));
  std::atomic<bool> marked{false};
  std::string marker = argv[3];
  source->start(std::atoi(argv[1]), std::atoi(argv[2]), 30, [&](VideoFrame) {
    if (!marked.exchange(true)) std::ofstream(marker) << "frame\n";
  });
  for (;;) ::pause();
}
