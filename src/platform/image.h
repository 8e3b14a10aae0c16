// Images for upload re-encoding: decoders (JPEG, PNG, GIF first frame, BMP)
// into 8-bit RGBA, and encoders back into each format. Decoding refuses
// pictures above kMaxImagePixels before allocating their pixels, so a small
// file cannot expand into gigabytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zolt::platform {

inline constexpr uint64_t kMaxImagePixels = 50'000'000;

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom

  bool Opaque() const;
};

// Recognises JPEG, PNG, GIF and BMP by their first bytes.
Result<Image> DecodeImage(std::string_view data);
Result<Image> DecodeJPEG(std::string_view data);
Result<Image> DecodePNG(std::string_view data);
Result<Image> DecodeGIF(std::string_view data);  // the first frame
Result<Image> DecodeBMP(std::string_view data);

Result<std::string> EncodeJPEG(const Image& img, int quality = 75);
Result<std::string> EncodePNG(const Image& img);
// At most 256 colours: a fixed palette with Floyd-Steinberg error diffusion
// (one entry is kept for transparency when the picture has any).
Result<std::string> EncodeGIF(const Image& img);
Result<std::string> EncodeBMP(const Image& img);

// Error-diffusion of an RGBA picture onto the fixed palette; returns one
// palette index per pixel. The palette is PaletteColors() (RGB triples).
std::vector<uint8_t> QuantizeFloydSteinberg(const Image& img, int* transparentIndex);
const std::vector<uint8_t>& PaletteColors();

// Checks dimensions against the pixel cap; an error names the size.
Status CheckImageSize(uint64_t width, uint64_t height);

}  // namespace zolt::platform
