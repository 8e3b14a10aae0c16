// BMP has no library in the platform's package set; the format is simple
// enough to read and write here: uncompressed 1, 4, 8, 16, 24 and 32 bits
// per pixel (with or without bit-field masks), bottom-up or top-down.
#include <cstring>

#include "platform/image.h"

namespace zolt::platform {

namespace {

// Little-endian, without a bounds check: the caller must know that off + 1 is inside d. The cast
// to uint8_t keeps a byte above 0x7F from being sign-extended where char is signed.
uint32_t U16(std::string_view d, size_t off) {
  return uint32_t(static_cast<uint8_t>(d[off])) | (uint32_t(static_cast<uint8_t>(d[off + 1])) << 8);
}
uint32_t U32(std::string_view d, size_t off) { return U16(d, off) | (U16(d, off + 2) << 16); }

// Scales the masked field of v to 0..255.
uint8_t Field(uint32_t v, uint32_t mask) {
  // Besides giving 0 for an absent field, this keeps the loop below from running without end and
  // the division from dividing by zero.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  uint32_t max = mask >> shift;
  uint32_t x = (v & mask) >> shift;
  // Adding max / 2 rounds to the nearest value: 16 in a 5-bit field gives (4080 + 15) / 31 = 132,
  // where plain division would give 131.
  return static_cast<uint8_t>((x * 255 + max / 2) / max);
}

// Low byte first, the order U32 reads.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

}  // namespace

// Reads the header into a common set of values, checks them, loads the palette if the depth needs
// one, then converts row by row into RGBA. Each block of reads is preceded by a size check that
// covers it.
Result<Image> DecodeBMP(std::string_view d) {
  // 26 bytes are the 14-byte file header and the smallest info header, 12 bytes, so the reads in
  // that branch need no further check.
  if (d.size() < 26 || d.substr(0, 2) != "BM") return Fail("bmp: invalid format");
  uint32_t pixelOffset = U32(d, 10);
  uint32_t headerSize = U32(d, 14);
  int64_t width = 0, height = 0;
  uint32_t bpp = 0, compression = 0, colorsUsed = 0;
  uint32_t masks[4] = {0, 0, 0, 0};
  size_t paletteOffset = 14 + headerSize;
  size_t paletteEntry = 4;
  // This short header has 16-bit dimensions and palette entries of 3 bytes instead of 4.
  if (headerSize == 12) {
    width = U16(d, 18);
    height = static_cast<int16_t>(U16(d, 20));
    bpp = U16(d, 24);
    paletteEntry = 3;
  } else if (headerSize >= 40 && headerSize <= 124) {
    if (d.size() < 14 + static_cast<size_t>(headerSize)) return Fail("bmp: truncated header");
    width = static_cast<int32_t>(U32(d, 18));
    height = static_cast<int32_t>(U32(d, 22));
    if (U16(d, 26) != 1) return Fail("bmp: invalid number of planes");
    bpp = U16(d, 28);
    compression = U32(d, 30);
    colorsUsed = U32(d, 46);
    if (compression == 3 || compression == 6) {
      // Offset 54 is just behind a 40-byte header and inside the longer ones, so the same reads
      // serve both layouts.
      size_t maskOff = 54;
      size_t count = compression == 6 ? 4 : 3;
      if (headerSize == 40) paletteOffset += 4 * count;
      if (d.size() < maskOff + 4 * count) return Fail("bmp: truncated header");
      for (size_t i = 0; i < count; ++i) masks[i] = U32(d, maskOff + 4 * i);
      // A header of 56 bytes or more reaches to offset 70, so it holds an alpha mask even when
      // compression is 3.
      if (headerSize >= 56) masks[3] = U32(d, 66);
    } else if (compression != 0) {
      return Fail("bmp: unsupported compression");
    }
  } else {
    return Fail("bmp: unsupported header");
  }
  bool topDown = height < 0;
  // The height is held in 64 bits, so even -2147483648 can be negated; the size check then refuses
  // it.
  if (topDown) height = -height;
  if (width <= 0 || height <= 0) return Fail("bmp: invalid dimensions");
  // Must come before the resize below, which trusts these dimensions for its allocation.
  if (auto st = CheckImageSize(static_cast<uint64_t>(width), static_cast<uint64_t>(height)); !st)
    return Fail(st.error());
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return Fail("bmp: unsupported bit depth");
  if ((compression == 3 || compression == 6) && bpp != 16 && bpp != 32)
    return Fail("bmp: bit fields need 16 or 32 bits per pixel");

  std::vector<uint8_t> palette;
  if (bpp <= 8) {
    // A count of 0 stands for the full palette, such as 16 entries at 4 bits per pixel.
    size_t count = colorsUsed ? colorsUsed : (size_t(1) << bpp);
    if (count > 256) return Fail("bmp: invalid palette size");
    if (paletteOffset + count * paletteEntry > d.size()) return Fail("bmp: truncated palette");
    for (size_t i = 0; i < count; ++i) {
      size_t o = paletteOffset + i * paletteEntry;
      // Entries are stored blue first; the palette here is kept as RGB triples.
      palette.push_back(static_cast<uint8_t>(d[o + 2]));
      palette.push_back(static_cast<uint8_t>(d[o + 1]));
      palette.push_back(static_cast<uint8_t>(d[o]));
    }
  }
  // Without masks of its own, a 16-bit pixel is five bits each of red, green and blue. The alpha
  // mask stays 0, which makes the pixels opaque.
  if (compression == 0 && bpp == 16) {
    masks[0] = 0x7C00;
    masks[1] = 0x03E0;
    masks[2] = 0x001F;
  }

  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes and a stride of
  // 16.
  const size_t stride = (w * bpp + 31) / 32 * 4;
  // Dividing the bytes that remain by the stride avoids a product that might overflow. The last
  // row needs its padding too.
  if (pixelOffset > d.size() || (d.size() - pixelOffset) / stride < h) return Fail("bmp: truncated pixel data");

  Image img;
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  img.rgba.resize(w * h * 4);
  for (size_t row = 0; row < h; ++row) {
    const size_t y = topDown ? row : h - 1 - row;
    const auto* src = reinterpret_cast<const uint8_t*>(d.data() + pixelOffset + row * stride);
    uint8_t* dst = &img.rgba[y * w * 4];
    for (size_t x = 0; x < w; ++x, dst += 4) {
      if (bpp <= 8) {
        size_t bit = x * bpp;
        // The leftmost pixel sits in the highest bits. At 4 bits per pixel, x = 1 gives bit 4 and
        // a shift of 0, the low half of the first byte.
        uint32_t idx = (src[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // The palette may hold fewer entries than the depth can address.
        if (idx * 3 >= palette.size()) return Fail("bmp: invalid palette index");
        std::memcpy(dst, &palette[idx * 3], 3);
        dst[3] = 255;
      } else if (bpp == 24) {
        dst[0] = src[x * 3 + 2];
        dst[1] = src[x * 3 + 1];
        dst[2] = src[x * 3];
        dst[3] = 255;
      } else if (bpp == 32 && compression == 0) {
        dst[0] = src[x * 4 + 2];
        dst[1] = src[x * 4 + 1];
        dst[2] = src[x * 4];
        // The fourth byte is ignored here; only an alpha mask makes it count.
        dst[3] = 255;
      } else {
        uint32_t v = bpp == 16 ? (uint32_t(src[x * 2]) | (uint32_t(src[x * 2 + 1]) << 8))
                               : (uint32_t(src[x * 4]) | (uint32_t(src[x * 4 + 1]) << 8) |
                                  (uint32_t(src[x * 4 + 2]) << 16) | (uint32_t(src[x * 4 + 3]) << 24));
        dst[0] = Field(v, masks[0]);
        dst[1] = Field(v, masks[1]);
        dst[2] = Field(v, masks[2]);
        dst[3] = masks[3] ? Field(v, masks[3]) : 255;
      }
    }
  }
  return img;
}

// Writes 24-bit pixels for an opaque picture and 32-bit ones with masks otherwise, so that alpha
// is kept. img.rgba must hold width * height * 4 bytes; this is not checked.
Result<std::string> EncodeBMP(const Image& img) {
  // A negative side turns into a huge unsigned number in the cast and is refused as too large.
  if (auto st = CheckImageSize(static_cast<uint64_t>(img.width), static_cast<uint64_t>(img.height)); !st)
    return Fail(st.error());
  const bool alpha = !img.Opaque();
  const uint32_t bpp = alpha ? 32 : 24;
  const uint32_t headerSize = alpha ? 108 : 40;  // alpha needs the masks of a V4 header
  const size_t w = static_cast<size_t>(img.width), h = static_cast<size_t>(img.height);
  const size_t stride = (w * bpp + 31) / 32 * 4;
  const uint32_t offset = 14 + headerSize;
  const uint64_t fileSize = offset + stride * h;
  if (fileSize > 0xFFFFFFFFull) return Fail("bmp: picture too large");
  std::string out;
  out.reserve(fileSize);
  out += "BM";
  Put32(out, static_cast<uint32_t>(fileSize));
  Put32(out, 0);
  Put32(out, offset);
  Put32(out, headerSize);
  Put32(out, static_cast<uint32_t>(w));
  Put32(out, static_cast<uint32_t>(h));  // bottom-up
  Put16(out, 1);
  Put16(out, bpp);
  Put32(out, alpha ? 3 : 0);
  Put32(out, static_cast<uint32_t>(stride * h));
  Put32(out, 2835);  // 72 dpi
  Put32(out, 2835);
  Put32(out, 0);
  Put32(out, 0);
  if (alpha) {
    // As little-endian numbers these masks match the blue, green, red, alpha byte order written
    // below.
    Put32(out, 0x00FF0000);
    Put32(out, 0x0000FF00);
    Put32(out, 0x000000FF);
    Put32(out, 0xFF000000);
    Put32(out, 0x73524742);  // "sRGB"
    // Completes the 108 bytes announced: 40 of basic header, 16 of masks, 4 of colour space and
    // these 48.
    out.append(48, '\0');    // endpoints and gamma, unused for sRGB
  }
  for (size_t row = 0; row < h; ++row) {
    // The positive height in the header promises the bottom row first.
    const uint8_t* src = &img.rgba[(h - 1 - row) * w * 4];
    size_t start = out.size();
    for (size_t x = 0; x < w; ++x, src += 4) {
      out += static_cast<char>(src[2]);
      out += static_cast<char>(src[1]);
      out += static_cast<char>(src[0]);
      if (alpha) out += static_cast<char>(src[3]);
    }
    // Pads to the stride used for the sizes in the header; 32-bit rows need no padding.
    out.append(stride - (out.size() - start), '\0');
  }
  return out;
}

}  // namespace zolt::platform
