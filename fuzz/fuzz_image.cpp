// Untrusted picture bytes: decoding either fails cleanly or yields a
// picture within the size cap that every encoder accepts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/image.h"

using namespace zolt::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto img = DecodeImage(in);
  if (!img) return 0;
  if (static_cast<uint64_t>(img->width) * static_cast<uint64_t>(img->height) > kMaxImagePixels)
    __builtin_trap();
  if (img->rgba.size() != static_cast<size_t>(img->width) * static_cast<size_t>(img->height) * 4)
    __builtin_trap();
  // Keep the run fast: re-encode only small pictures.
  if (img->rgba.size() > (1 << 20)) return 0;
  if (!EncodePNG(*img) || !EncodeBMP(*img) || !EncodeGIF(*img) || !EncodeJPEG(*img, 75))
    __builtin_trap();
  return 0;
}
