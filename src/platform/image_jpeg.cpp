/*
 * Converts between JPEG bytes and RGBA images through the TurboJPEG handle API. Decoding reads the
 * header first, so that the size is checked before pixel memory is reserved, then decompresses
 * straight into the image. Encoding lets the library allocate the output, copies it into a string
 * and frees it. The handle closes itself on every return path.
 */
#include <turbojpeg.h>

#include <memory>

#include "platform/image.h"

namespace zolt::platform {

namespace {

struct TJDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using TJHandle = std::unique_ptr<void, TJDeleter>;

std::string TJError(tjhandle h) { return std::string("jpeg: ") + tjGetErrorStr2(h); }

}  // namespace

Result<Image> DecodeJPEG(std::string_view data) {
  TJHandle h(tjInitDecompress());
  if (!h) return Fail("jpeg: cannot create a decoder");
  int w = 0, ht = 0, subsamp = 0, colorspace = 0;
  auto* src = reinterpret_cast<const unsigned char*>(data.data());
  if (tjDecompressHeader3(h.get(), src, static_cast<unsigned long>(data.size()), &w, &ht, &subsamp,
                          &colorspace) != 0)
    return Fail(TJError(h.get()));
  if (auto st = CheckImageSize(static_cast<uint64_t>(w), static_cast<uint64_t>(ht)); !st)
    return Fail(st.error());
  Image img;
  img.width = w;
  img.height = ht;
  img.rgba.resize(static_cast<size_t>(w) * static_cast<size_t>(ht) * 4);
  // A pitch of 0 means tightly packed rows, w * 4 bytes each, which matches the size given to
  // rgba.
  if (tjDecompress2(h.get(), src, static_cast<unsigned long>(data.size()), img.rgba.data(), w, 0, ht,
                    TJPF_RGBA, TJFLAG_ACCURATEDCT) != 0) {
    // Warnings (a truncated scan, say) still leave a usable picture.
    if (tjGetErrorCode(h.get()) != TJERR_WARNING) return Fail(TJError(h.get()));
  }
  return img;
}

Result<std::string> EncodeJPEG(const Image& img, int quality) {
  if (auto st = CheckImageSize(static_cast<uint64_t>(img.width), static_cast<uint64_t>(img.height)); !st)
    return Fail(st.error());
  TJHandle h(tjInitCompress());
  if (!h) return Fail("jpeg: cannot create an encoder");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // JPEG has no alpha, so the fourth byte of each pixel is ignored. Since out starts as null, the
  // library allocates the buffer, and it must be released with tjFree on both paths.
  if (tjCompress2(h.get(), img.rgba.data(), img.width, 0, img.height, TJPF_RGBA, &out, &size,
                  TJSAMP_420, quality, TJFLAG_ACCURATEDCT) != 0) {
    tjFree(out);
    return Fail(TJError(h.get()));
  }
  std::string result(reinterpret_cast<char*>(out), size);
  tjFree(out);
  return result;
}

}  // namespace zolt::platform
