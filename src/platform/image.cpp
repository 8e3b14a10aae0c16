/*
 * Picks a picture decoder by the first bytes of the data, and holds the size check and the opacity
 * test that the BMP code relies on.
 */
#include "platform/image.h"

#include <string>

#include "platform/strings.h"

namespace zolt::platform {

bool Image::Opaque() const {
  // Index 3 is the first pixel's alpha byte; a picture without pixels counts as opaque.
  for (size_t i = 3; i < rgba.size(); i += 4)
    if (rgba[i] != 255) return false;
  return true;
}

Status CheckImageSize(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return Fail("image: empty picture");
  // Each side is tested alone first, so the product, at most 2.5e15, cannot wrap.
  if (width > kMaxImagePixels || height > kMaxImagePixels || width * height > kMaxImagePixels)
    return Fail("image: " + std::to_string(width) + "x" + std::to_string(height) +
                " is larger than the limit of " + std::to_string(kMaxImagePixels) + " pixels");
  return {};
}

Result<Image> DecodeImage(std::string_view data) {
  if (HasPrefix(data, "\xFF\xD8")) return DecodeJPEG(data);
  if (HasPrefix(data, "\x89PNG\r\n\x1a\n")) return DecodePNG(data);
  if (HasPrefix(data, "GIF8")) return DecodeGIF(data);
  if (HasPrefix(data, "BM")) return DecodeBMP(data);
  return Fail("image: unknown format");
}

}  // namespace zolt::platform
