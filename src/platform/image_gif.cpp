/*
 * Turns GIF bytes in memory into an RGBA image and back, with giflib handling the format. Both
 * directions give giflib a callback and a pointer to a local object, a read cursor or an output
 * string, so no file is touched. Decoding walks the records, remembers the transparent index from
 * an extension, and returns at the first image, so later frames are not read. Encoding reduces the
 * picture to palette indexes, then writes version, screen, extension, image and rows in that
 * order; closing completes the stream.
 */
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/image.h"

namespace zolt::platform {

namespace {

struct Reader {
  std::string_view data;
  size_t pos = 0;
};

// Hands over at most what is left: with 10 bytes, pos 8 and len 4, it copies 2. pos never passes
// data.size(), which keeps the subtraction from wrapping.
int ReadFn(GifFileType* gif, GifByteType* buf, int len) {
  auto* r = static_cast<Reader*>(gif->UserData);
  size_t n = std::min(static_cast<size_t>(len), r->data.size() - r->pos);
  std::memcpy(buf, r->data.data() + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

int WriteFn(GifFileType* gif, const GifByteType* buf, int len) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(buf),
                                                   static_cast<size_t>(len));
  return len;
}

std::string GifError(int code) {
  const char* s = GifErrorString(code);
  return std::string("gif: ") + (s ? s : "decoding failed");
}

struct DecoderCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

}  // namespace

Result<Image> DecodeGIF(std::string_view data) {
  Reader reader{data, 0};
  int err = 0;
  // The decoder keeps a pointer to reader, which is declared first and so is destroyed after it.
  std::unique_ptr<GifFileType, DecoderCloser> gif(DGifOpen(&reader, ReadFn, &err));
  if (!gif) return Fail(GifError(err));
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) != GIF_OK) return Fail(GifError(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return Fail("gif: no image found");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) != GIF_OK) return Fail(GifError(gif->Error));
      // giflib puts the block's length in ext[0] and its data after that. A block without a
      // transparent color yields -1, which matches no pixel.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be read up to the terminator, where ext becomes null, before
      // the next record can be read.
      while (ext) {
        if (DGifGetExtensionNext(gif.get(), &ext) != GIF_OK) return Fail(GifError(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) != GIF_OK) return Fail(GifError(gif->Error));
    int w = gif->Image.Width, h = gif->Image.Height;
    if (w <= 0 || h <= 0) return Fail("gif: empty frame");
    if (auto st = CheckImageSize(static_cast<uint64_t>(w), static_cast<uint64_t>(h)); !st)
      return Fail(st.error());
    // A frame's own color table takes precedence over the one shared by the whole file.
    ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
    if (!map) return Fail("gif: no color table");
    std::vector<GifPixelType> raster(static_cast<size_t>(w) * static_cast<size_t>(h));
    auto row = [&](int y) { return raster.data() + static_cast<size_t>(y) * static_cast<size_t>(w); };
    if (gif->Image.Interlace) {
      // Interlaced rows arrive in four passes. With h = 10 they are 0, 8, then 4, then 2, 6, then
      // 1, 3, 5, 7, 9, each stored at its final place.
      static const int kOffset[] = {0, 4, 2, 1}, kJump[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = kOffset[pass]; y < h; y += kJump[pass])
          if (DGifGetLine(gif.get(), row(y), w) != GIF_OK) return Fail(GifError(gif->Error));
    } else {
      for (int y = 0; y < h; ++y)
        if (DGifGetLine(gif.get(), row(y), w) != GIF_OK) return Fail(GifError(gif->Error));
    }
    Image img;
    img.width = w;
    img.height = h;
    img.rgba.resize(raster.size() * 4);
    for (size_t i = 0; i < raster.size(); ++i) {
      int idx = raster[i];
      // A table may hold fewer colors than the pixel codes can express, so an index of 5 with 4
      // colors would read past Colors.
      if (idx >= map->ColorCount) return Fail("gif: invalid pixel value");
      const GifColorType& c = map->Colors[idx];
      img.rgba[i * 4] = c.Red;
      img.rgba[i * 4 + 1] = c.Green;
      img.rgba[i * 4 + 2] = c.Blue;
      img.rgba[i * 4 + 3] = idx == transparent ? 0 : 255;
    }
    return img;
  }
}

Result<std::string> EncodeGIF(const Image& img) {
  if (auto st = CheckImageSize(static_cast<uint64_t>(img.width), static_cast<uint64_t>(img.height)); !st)
    return Fail(st.error());
  // GIF stores width and height in 16 bits.
  if (img.width > 65535 || img.height > 65535) return Fail("gif: picture too large for GIF");
  int transparent = -1;
  std::vector<uint8_t> indexes = QuantizeFloydSteinberg(img, &transparent);
  const std::vector<uint8_t>& pal = PaletteColors();

  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, WriteFn, &err);
  if (!gif) return Fail(GifError(err));
  // Takes the code by value, so gif->Error is read before closing frees gif.
  auto fail = [&](int code) {
    int closeErr = 0;
    EGifCloseFile(gif, &closeErr);
    return Fail(GifError(code));
  };
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  if (!map) return fail(E_GIF_ERR_NOT_ENOUGH_MEM);
  for (int i = 0; i < 256; ++i) {
    map->Colors[i].Red = pal[static_cast<size_t>(i) * 3];
    map->Colors[i].Green = pal[static_cast<size_t>(i) * 3 + 1];
    map->Colors[i].Blue = pal[static_cast<size_t>(i) * 3 + 2];
  }
  // The version goes out with the screen descriptor, so it is set first; the transparency
  // extension belongs to GIF89a.
  EGifSetGifVersion(gif, true);
  int rc = EGifPutScreenDesc(gif, img.width, img.height, 8, 0, map);
  // giflib has made its own copy of the map by now, so it is freed whether or not the call
  // succeeded.
  GifFreeMapObject(map);
  if (rc != GIF_OK) return fail(gif->Error);
  if (transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.TransparentColor = transparent;
    GifByteType ext[4];
    size_t n = EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext) != GIF_OK)
      return fail(gif->Error);
  }
  if (EGifPutImageDesc(gif, 0, 0, img.width, img.height, false, nullptr) != GIF_OK)
    return fail(gif->Error);
  for (int y = 0; y < img.height; ++y) {
    if (EGifPutLine(gif, indexes.data() + static_cast<size_t>(y) * static_cast<size_t>(img.width),
                    img.width) != GIF_OK)
      return fail(gif->Error);
  }
  // Closing writes the trailer, so out is complete only afterwards. gif must not be used again,
  // which is why this error path bypasses fail.
  if (EGifCloseFile(gif, &err) != GIF_OK) return Fail(GifError(err));
  return out;
}

}  // namespace zolt::platform
