#pragma once
// Reads the pairing code from a picture of its QR code (a saved image; the viewer has no
// camera), with ZBar.

#include <optional>
#include <string>

#include <QImage>

namespace lumenbrook {

// The text of the first QR code ZBar finds in `image`; absent when there is none.
[[nodiscard]] std::optional<std::string> readQrCode(const QImage& image);

}  // namespace lumenbrook
