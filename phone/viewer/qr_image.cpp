#include "phone/viewer/qr_image.h"

#include <memory>

#include <zbar.h>

namespace lumenbrook {

// In C++ the header puts its C interface in namespace zbar.
using namespace zbar;
namespace {

struct ScannerDeleter {
  void operator()(zbar_image_scanner_t* s) const { zbar_image_scanner_destroy(s); }
};
struct ImageDeleter {
  void operator()(zbar_image_t* i) const { zbar_image_destroy(i); }
};

}  // namespace

std::optional<std::string> readQrCode(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  // ZBar reads 8-bit grey ("Y800") with rows packed tight; QImage pads rows to 4 bytes.
  const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
  const auto width = static_cast<unsigned>(grey.width());
  const auto height = static_cast<unsigned>(grey.height());
  std::string packed(static_cast<std::size_t>(width) * height, '\0');
  for (unsigned y = 0; y < height; ++y) {
    const uchar* row = grey.constScanLine(static_cast<int>(y));
    std::copy(row, row + width, packed.begin() + static_cast<std::ptrdiff_t>(y) * width);
  }

  std::unique_ptr<zbar_image_scanner_t, ScannerDeleter> scanner(zbar_image_scanner_create());
  std::unique_ptr<zbar_image_t, ImageDeleter> zimage(zbar_image_create());
  if (!scanner || !zimage) return std::nullopt;
  zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_set_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(zimage.get(), width, height);
  // `packed` outlives the scan; no cleanup handler, ZBar does not own the bytes.
  zbar_image_set_data(zimage.get(), packed.data(), packed.size(), nullptr);
  if (zbar_scan_image(scanner.get(), zimage.get()) <= 0) return std::nullopt;
  for (const zbar_symbol_t* symbol = zbar_image_first_symbol(zimage.get()); symbol;
       symbol = zbar_symbol_next(symbol)) {
    if (zbar_symbol_get_type(symbol) != ZBAR_QRCODE) continue;
    const char* data = zbar_symbol_get_data(symbol);
    return std::string(data, zbar_symbol_get_data_length(symbol));
  }
  return std::nullopt;
}

}  // namespace lumenbrook
