// lumenbrook-viewer: a window that is the phone. It shows a paired computer's picture, is its
// trackpad and keyboard, and pairs with new computers from their pairing text or a picture of
// their QR code.

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <QApplication>

#include "phone/viewer/viewer_window.h"

namespace {

constexpr const char* kUsage =
    "usage: lumenbrook-viewer [--state FILE] [--host H] [--fullscreen] [--software]\n"
    "  --state FILE   the phone state file (default: the reference phone's)\n"
    "  --host H       connect to the paired computer with this name or address\n"
    "  --fullscreen   start full screen (F11 toggles)\n"
    "  --software     draw without OpenGL\n"
    "keys: F2 figures, F3 point directly on the picture, F11 full screen\n";

}  // namespace

int main(int argc, char** argv) {
  lumenbrook::ViewerWindow::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--state" || arg == "--host") {
      const char* v = value();
      if (!v) {
        std::fprintf(stderr, "%s needs a value\n%s", argv[i], kUsage);
        return 2;
      }
      if (arg == "--state") options.statePath = v;
      else options.host = v;
    } else if (arg == "--fullscreen") {
      options.fullscreen = true;
    } else if (arg == "--software") {
      options.drawing = lumenbrook::PictureView::Drawing::software;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  QApplication app(argc, argv);
  lumenbrook::ViewerWindow window(std::move(options));
  window.show();
  window.start();
  return app.exec();
}
