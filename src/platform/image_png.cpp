/*
 * Converts between PNG bytes and RGBA images through libspng. Decoding applies limits and checks
 * the header's size before it allocates, then has the library expand whatever pixel format the
 * file uses to 8-bit RGBA. Encoding picks RGB or RGBA depending on whether the picture is opaque,
 * and takes the finished file from a memory buffer. The context frees itself on return.
 */
#include <spng.h>

#include <cstdlib>
#include <memory>

#include "platform/image.h"

namespace zolt::platform {

namespace {

struct SpngDeleter {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using SpngCtx = std::unique_ptr<spng_ctx, SpngDeleter>;

std::string SpngError(int rc) { return std::string("png: ") + spng_strerror(rc); }

}  // namespace

Result<Image> DecodePNG(std::string_view data) {
  SpngCtx ctx(spng_ctx_new(0));
  if (!ctx) return Fail("png: cannot create a decoder");
  // Metadata chunks are dropped anyway; cap what the decoder buffers.
  spng_set_chunk_limits(ctx.get(), 1 << 20, 4 << 20);
  // A bad checksum is an error in critical and ancillary chunks alike.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  if (int rc = spng_set_png_buffer(ctx.get(), data.data(), data.size()); rc) return Fail(SpngError(rc));
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc) return Fail(SpngError(rc));
  if (auto st = CheckImageSize(ihdr.width, ihdr.height); !st) return Fail(st.error());
  size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); rc) return Fail(SpngError(rc));
  Image img;
  img.width = static_cast<int>(ihdr.width);
  img.height = static_cast<int>(ihdr.height);
  img.rgba.resize(size);
  // SPNG_DECODE_TRNS turns a tRNS chunk into alpha; without it, such pixels would come out opaque.
  if (int rc = spng_decode_image(ctx.get(), img.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
      rc)
    return Fail(SpngError(rc));
  return img;
}

Result<std::string> EncodePNG(const Image& img) {
  if (auto st = CheckImageSize(static_cast<uint64_t>(img.width), static_cast<uint64_t>(img.height)); !st)
    return Fail(st.error());
  SpngCtx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return Fail("png: cannot create an encoder");
  // Has the library collect the output in memory, for spng_get_png_buffer to hand over at the end.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  bool opaque = img.Opaque();
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(img.width);
  ihdr.height = static_cast<uint32_t>(img.height);
  ihdr.bit_depth = 8;
  ihdr.color_type = opaque ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc) return Fail(SpngError(rc));
  std::vector<uint8_t> rgb;
  const void* pixels = img.rgba.data();
  size_t len = img.rgba.size();
  // Drops every fourth byte: two pixels shrink from 8 bytes to 6. SPNG_FMT_PNG below means the
  // pixels are already laid out as the header says, so this branch and color_type must agree. rgb
  // is declared outside the branch because pixels points into it.
  if (opaque) {
    rgb.reserve(img.rgba.size() / 4 * 3);
    for (size_t i = 0; i < img.rgba.size(); i += 4) rgb.insert(rgb.end(), &img.rgba[i], &img.rgba[i] + 3);
    pixels = rgb.data();
    len = rgb.size();
  }
  if (int rc = spng_encode_image(ctx.get(), pixels, len, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE); rc)
    return Fail(SpngError(rc));
  size_t outLen = 0;
  int rc = 0;
  void* out = spng_get_png_buffer(ctx.get(), &outLen, &rc);
  if (!out) return Fail(SpngError(rc));
  std::string result(static_cast<char*>(out), outLen);
  // The buffer belongs to the caller once fetched; the context uses the default allocator, so free
  // matches.
  std::free(out);
  return result;
}

}  // namespace zolt::platform
