/*
 * Builds small gradients in memory, sends them through the four encoders and back through
 * DecodeImage, and compares pixels by mean error. The same encoders also supply valid files whose
 * bytes are then overwritten or cut short, so the decoder meets damage in otherwise well-formed
 * data. The byte offsets used for this depend on the layout of each format's header. The helpers
 * for checksums and big-endian numbers exist for the PNG case, where a changed header needs a
 * matching CRC.
 */
#include <zlib.h>

#include <cmath>

#include <gtest/gtest.h>

#include "platform/image.h"
#include "platform/mime_sniff.h"

namespace zolt::platform {
namespace {

// A smooth colour gradient with a transparent corner when asked.
Image Gradient(int w, int h, bool transparentCorner) {
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w * h * 4));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.rgba[static_cast<size_t>((y * w + x) * 4)];
      // Dividing by w - 1 and h - 1 makes the last column and row reach exactly 255, so both sizes
      // must be at least 2. With w = 64, x = 32 gives 8160 / 63 = 129 and x = 63 gives 255.
      p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<uint8_t>((x + y) * 255 / (w + h - 2));
      p[3] = transparentCorner && x < 4 && y < 4 ? 0 : 255;
    }
  return img;
}

// Averages the absolute difference per colour channel over the pixels that are visible in a.
// Pixels with zero alpha are skipped because their hidden colour need not survive encoding. Image
// b must be at least as large as a, and a needs one visible pixel, or the division has a zero
// count.
double MeanError(const Image& a, const Image& b) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.rgba.size(); i += 4) {
    if (a.rgba[i + 3] == 0) continue;
    for (int c = 0; c < 3; ++c) sum += std::abs(int(a.rgba[i + c]) - int(b.rgba[i + c]));
    n += 3;
  }
  return sum / static_cast<double>(n);
}

TEST(Image, RoundTripsThroughEveryCodec) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the JPEG lambda captures nothing and so converts
    // to one. A maxError of 0 demands exact colours.
    Result<std::string> (*encode)(const Image&);
    const char* sniffed;
    double maxError;
    bool keepsAlpha;
  } cases[] = {
      {"png", EncodePNG, "image/png", 0, true},
      {"bmp", EncodeBMP, "image/bmp", 0, true},
      {"gif", EncodeGIF, "image/gif", 20, true},  // palette steps of 42-51
      {"jpeg", [](const Image& i) { return EncodeJPEG(i, 75); }, "image/jpeg", 6, false},
  };
  for (bool alpha : {false, true}) {
    Image src = Gradient(64, 48, alpha);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (alpha ? " with alpha" : ""));
      auto encoded = c.encode(src);
      ASSERT_TRUE(encoded) << encoded.error().message();
      EXPECT_EQ(DetectContentType(*encoded), c.sniffed);
      auto decoded = DecodeImage(*encoded);
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(decoded->width, 64);
      EXPECT_EQ(decoded->height, 48);
      EXPECT_LE(MeanError(src, *decoded), c.maxError);
      if (alpha && c.keepsAlpha) {
        // Byte 3 is the alpha of the top left pixel, inside the 4 x 4 clear corner; the last byte
        // is the alpha of the bottom right pixel, which stays opaque.
        EXPECT_EQ(decoded->rgba[3], 0);
        EXPECT_EQ(decoded->rgba.back(), 255);
      }
    }
  }
}

TEST(Image, GIFUsesAtMost256ColoursWithDiffusion) {
  Image src = Gradient(128, 128, false);
  int transparent = 0;
  auto idx = QuantizeFloydSteinberg(src, &transparent);
  // An opaque source needs no transparent palette entry, which is reported as -1.
  EXPECT_EQ(transparent, -1);
  ASSERT_EQ(idx.size(), 128u * 128u);
  EXPECT_EQ(PaletteColors().size(), 256u * 3);
  // Error diffusion keeps the average colour of an area close to the source
  // even where single pixels are off by a palette step.
  const auto& pal = PaletteColors();
  for (int c = 0; c < 3; ++c) {
    double want = 0, got = 0;
    for (size_t i = 0; i < idx.size(); ++i) {
      want += src.rgba[i * 4 + static_cast<size_t>(c)];
      // The palette is flat with three bytes per entry, so channel 2 of entry 5 is at 5 * 3 + 2 =
      // 17.
      got += pal[idx[i] * 3u + static_cast<size_t>(c)];
    }
    EXPECT_NEAR(got / static_cast<double>(idx.size()), want / static_cast<double>(idx.size()), 1.5);
  }
}

uint32_t Crc(const std::string& s, size_t off, size_t len) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data() + off), static_cast<uInt>(len)));
}

// Overwrites four existing bytes, highest first, without growing the string: 20000 is 0x4E20 and
// becomes 00 00 4E 20.
void PutBE32(std::string& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

TEST(Image, HugeDimensionsAreRefusedBeforeDecoding) {
  Image tiny = Gradient(8, 8, false);
  // PNG: rewrite the IHDR size (and its CRC) to 20000 x 20000.
  std::string png = *EncodePNG(tiny);
  // After the 8 byte signature and 4 byte chunk length, the type is at 12, width at 16, height at
  // 20 and the CRC at 29. The CRC covers type and data, 4 + 13 = 17 bytes, and must be computed
  // after both sizes are written, or the file could be refused for its checksum instead.
  PutBE32(png, 16, 20000);
  PutBE32(png, 20, 20000);
  PutBE32(png, 29, Crc(png, 12, 17));
  // JPEG: rewrite the frame header's height and width to 60000 x 60000.
  std::string jpeg = *EncodeJPEG(tiny, 75);
  // After the two marker bytes come two of length and one of precision, which puts the height at
  // +5 and the width at +7, high byte first: 0xEA60 is 60000.
  size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = jpeg[sof + 7] = static_cast<char>(0xEA);
  jpeg[sof + 6] = jpeg[sof + 8] = 0x60;
  // GIF: a 65535 x 65535 frame.
  std::string gif = *EncodeGIF(tiny);
  // A comma starts the image descriptor. Left and top take two bytes each, so width and height
  // fill +5 to +8.
  size_t desc = gif.find(',');
  ASSERT_NE(desc, std::string::npos);
  for (size_t i : {desc + 5, desc + 6, desc + 7, desc + 8}) gif[i] = static_cast<char>(0xFF);
  // BMP: a 100000 x 100000 header.
  std::string bmp = *EncodeBMP(tiny);
  // BMP numbers are little-endian, with width at 18 and height at 22: A0 86 01 reads as 0x0186A0,
  // or 100000.
  bmp[18] = bmp[22] = static_cast<char>(0xA0);
  bmp[19] = bmp[23] = static_cast<char>(0x86);
  bmp[20] = bmp[24] = 0x01;

  for (const std::string* data : {&png, &jpeg, &gif, &bmp}) {
    auto r = DecodeImage(*data);
    ASSERT_FALSE(r);
    // Checking the text proves that the size limit refused the file, not some other error further
    // on.
    EXPECT_NE(r.error().message().find("larger than the limit"), std::string::npos)
        << r.error().message();
  }
}

TEST(Image, DamagedInputIsAnError) {
  Image tiny = Gradient(16, 16, false);
  std::string encodings[] = {*EncodePNG(tiny), *EncodeJPEG(tiny, 75), *EncodeGIF(tiny),
                             *EncodeBMP(tiny)};
  for (const auto& e : encodings) {
    // The fixed cuts end inside the leading bytes of the file, while the half-length cut grows
    // with the encoding.
    for (size_t cut : {size_t(4), size_t(12), size_t(30), e.size() / 2}) {
      auto r = DecodeImage(e.substr(0, cut));
      // A JPEG cut late may still decode (with a grey bottom); nothing crashes.
      if (r) {
        EXPECT_EQ(r->width, 16);
      }
    }
  }
  EXPECT_FALSE(DecodeImage("not an image"));
  EXPECT_FALSE(DecodeImage(""));
  EXPECT_FALSE(DecodeBMP("BM\x00\x00"));
}

}  // namespace
}  // namespace zolt::platform
