// The fixed 256-colour palette and Floyd-Steinberg error diffusion used to
// write GIF files: a 6x7x6 colour cube (252 entries) and four greys; the
// last grey gives way to the transparent entry when a picture needs one.
#include <array>
#include <cstdlib>

#include "platform/image.h"

namespace zolt::platform {

namespace {

constexpr int kRLevels = 6, kGLevels = 7, kBLevels = 6;
// Cube colours take indices 0 to 251 and the greys 252 to 255, so the last grey shares its index
// with kTransparentIndex.
constexpr int kCube = kRLevels * kGLevels * kBLevels;  // 252
constexpr int kTransparentIndex = 255;
constexpr uint8_t kGreys[4] = {32, 96, 160, 224};

// Rounds to the nearest level by adding about half of 255. With 6 levels, v = 100 gives (500 +
// 127) / 255 = 2, and LevelValue maps 2 back to 102.
int Level(int v, int levels) { return (v * (levels - 1) + 127) / 255; }
int LevelValue(int level, int levels) { return level * 255 / (levels - 1); }

int Clamp(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

struct Nearest {
  int index;
  int r, g, b;
};

// Rounds each channel to its cube level, then lets a grey win if it is closer by squared distance.
// For 96, 96, 96 the cube offers 102, 85, 102 at distance 193, while grey 96 is at 0, so index 253
// is chosen. Inputs must be within 0 to 255, or the levels leave the cube.
Nearest FindNearest(int r, int g, int b, bool withTransparent) {
  int lr = Level(r, kRLevels), lg = Level(g, kGLevels), lb = Level(b, kBLevels);
  // Blue varies fastest, then green, then red. The loops in PaletteColors must use the same order,
  // or indices would name other colours.
  Nearest best{(lr * kGLevels + lg) * kBLevels + lb, LevelValue(lr, kRLevels),
               LevelValue(lg, kGLevels), LevelValue(lb, kBLevels)};
  auto dist = [&](int cr, int cg, int cb) {
    return (r - cr) * (r - cr) + (g - cg) * (g - cg) + (b - cb) * (b - cb);
  };
  int bestDist = dist(best.r, best.g, best.b);
  // Leaves index 255 free for transparent pixels.
  int greys = withTransparent ? 3 : 4;
  for (int i = 0; i < greys; ++i) {
    int v = kGreys[i];
    int d = dist(v, v, v);
    if (d < bestDist) {
      bestDist = d;
      best = {kCube + i, v, v, v};
    }
  }
  return best;
}

}  // namespace

// Built once on first use: 256 entries of three bytes, 768 in all.
const std::vector<uint8_t>& PaletteColors() {
  static const std::vector<uint8_t> palette = [] {
    std::vector<uint8_t> p;
    for (int r = 0; r < kRLevels; ++r)
      for (int g = 0; g < kGLevels; ++g)
        for (int b = 0; b < kBLevels; ++b) {
          p.push_back(static_cast<uint8_t>(LevelValue(r, kRLevels)));
          p.push_back(static_cast<uint8_t>(LevelValue(g, kGLevels)));
          p.push_back(static_cast<uint8_t>(LevelValue(b, kBLevels)));
        }
    for (uint8_t v : kGreys) p.insert(p.end(), {v, v, v});
    return p;
  }();
  return palette;
}

// Returns one palette index per pixel, working left to right and top to bottom. img.rgba must hold
// four bytes for each pixel.
std::vector<uint8_t> QuantizeFloydSteinberg(const Image& img, int* transparentIndex) {
  const size_t w = static_cast<size_t>(img.width), h = static_cast<size_t>(img.height);
  bool anyTransparent = false;
  for (size_t i = 3; i < img.rgba.size(); i += 4)
    if (img.rgba[i] < 128) anyTransparent = true;
  *transparentIndex = anyTransparent ? kTransparentIndex : -1;

  std::vector<uint8_t> out(w * h);
  // Error carried to the current and the next row, per channel, with one
  // guard column on each side.
  std::vector<std::array<int, 3>> cur(w + 2, {0, 0, 0}), next(w + 2, {0, 0, 0});
  for (size_t y = 0; y < h; ++y) {
    // The errors gathered for the row below become the current ones, and the old row is cleared
    // for reuse.
    std::swap(cur, next);
    std::fill(next.begin(), next.end(), std::array<int, 3>{0, 0, 0});
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* px = &img.rgba[(y * w + x) * 4];
      if (anyTransparent && px[3] < 128) {
        out[y * w + x] = kTransparentIndex;
        // A transparent pixel drops the error it received and passes none on.
        continue;
      }
      // Slot x + 1 belongs to pixel x because of the guard column. Errors are stored in sixteenths
      // and divided only here.
      int r = Clamp(px[0] + cur[x + 1][0] / 16);
      int g = Clamp(px[1] + cur[x + 1][1] / 16);
      int b = Clamp(px[2] + cur[x + 1][2] / 16);
      Nearest n = FindNearest(r, g, b, anyTransparent);
      out[y * w + x] = static_cast<uint8_t>(n.index);
      int err[3] = {r - n.r, g - n.g, b - n.b};
      for (int c = 0; c < 3; ++c) {
        // The weights 7, 3, 5 and 1 add up to 16, so the whole error is handed on: an error of 32
        // adds 14 to the right neighbour.
        cur[x + 2][c] += err[c] * 7;
        next[x][c] += err[c] * 3;
        next[x + 1][c] += err[c] * 5;
        next[x + 2][c] += err[c] * 1;
      }
    }
  }
  return out;
}

}  // namespace zolt::platform
