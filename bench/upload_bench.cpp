// Cost of inspecting one upload through checkUPLOAD: a multipart body with a
// JPEG of about 2 MB (decoded and encoded again at quality 75), and one with
// a PNG of about 10 KB beside a plain form field.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>

#include "inspect/check_upload.h"
#include "log/log_manager.h"
#include "platform/image.h"

namespace {

using namespace zolt;

// A picture of smooth gradients with noise, so that it compresses like a
// photograph rather than like a flat colour.
platform::Image Photo(int w, int h) {
  // The fixed seed makes every run with the same standard library draw the same noise, so the
  // encoded sizes stay comparable between runs.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-40, 40);
  platform::Image img;
  img.width = w;
  img.height = h;
  // Four bytes per pixel: 2000 by 1400 gives 11,200,000. The cast comes first so that the whole
  // product is computed in size_t rather than int.
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  size_t i = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Halfway across, x = 1000 of 2000 gives 127, and the noise moves it to between 87 and 167.
      // At the edges the clamp is needed: at x = 0 a noise of -40 would otherwise wrap to 216 in a
      // uint8_t.
      img.rgba[i++] = static_cast<uint8_t>(std::clamp(x * 255 / w + noise(rng), 0, 255));
      img.rgba[i++] = static_cast<uint8_t>(std::clamp(y * 255 / h + noise(rng), 0, 255));
      img.rgba[i++] = static_cast<uint8_t>(std::clamp(128 + noise(rng), 0, 255));
      img.rgba[i++] = 255;
    }
  }
  return img;
}

// Holds a pointer, not a copy, so the string must outlive the request. There is no read position:
// each call starts again at the first byte.
class FixedBody : public RequestBody {
 public:
  explicit FixedBody(const std::string* bytes) : bytes_(bytes) {}
  platform::Result<std::string> ReadAtMost(size_t limit) override {
    // One byte beyond the limit is returned when there is one, so a body that is too long shows as
    // a result longer than limit.
    return bytes_->substr(0, limit + 1);
  }

 private:
  const std::string* bytes_;
};

// The boundary XyZ must match the Content-Type header set in Inspect. The line break before the
// closing boundary belongs to the delimiter, not to the file data.
std::string Upload(const std::string& type, const std::string& name, const std::string& data) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nholiday\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" +
         name + "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n--XyZ--\r\n";
}

void Inspect(benchmark::State& state, const std::string& body) {
  Log().Discard();
  auto config = std::make_shared<Configuration>();
  config->UploadSizeMB = 5;
  // The extensions and types passed to Upload, ".jpg" with image/jpeg and ".png" with image/png,
  // both have an entry here.
  config->UploadTypes.set(".jpg", "image/jpg, image/jpeg, image/pjpeg");
  config->UploadTypes.set(".png", "image/png");
  CheckContext ctx;
  ctx.config = config;
  ctx.report = [](std::string_view, std::shared_ptr<InjectionDetector>,
                  std::shared_ptr<FormSanitizer>, std::string_view) {};
  for (auto _ : state) {
    // The length and body are read back from the request after the check, so each pass starts from
    // a new one holding the original upload.
    InspectedRequest req;
    req.Method = "POST";
    req.Header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    req.ContentLength = static_cast<int64_t>(body.size());
    req.Body = std::make_shared<FixedBody>(&body);
    auto s = checkUPLOAD(ctx, req);
    // A failed check or a result under 1000 bytes is marked as an error, so the time of an upload
    // that was turned down or emptied is not reported as a valid figure.
    if (!s || req.ContentLength < 1000) state.SkipWithError("upload was not rebuilt");
    benchmark::DoNotOptimize(req.Body);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

// The library may call this function several times while it settles the iteration count; the
// static body is drawn and encoded only on the first call.
void BM_Upload2MBJPEG(benchmark::State& state) {
  static const std::string body =
      Upload("image/jpeg", "photo.jpg", *platform::EncodeJPEG(Photo(2000, 1400), 95));
  Inspect(state, body);
}
// Real time makes the library judge by the wall clock instead of the main thread's CPU time.
BENCHMARK(BM_Upload2MBJPEG)->Unit(benchmark::kMillisecond)->UseRealTime();

// The raw picture is 66 * 56 * 4 = 14,784 bytes, and its noise keeps the lossless PNG from
// shrinking to almost nothing.
void BM_Upload10KBPNG(benchmark::State& state) {
  static const std::string body =
      Upload("image/png", "icon.png", *platform::EncodePNG(Photo(66, 56)));
  Inspect(state, body);
}
BENCHMARK(BM_Upload10KBPNG)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
