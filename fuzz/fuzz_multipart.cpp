// Any body with a fixed boundary: reading must not crash, and every part
// that was read whole survives a rewrite with a new boundary unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mime_sniff.h"
#include "platform/multipart.h"

using zolt::platform::MultipartPart;
using zolt::platform::MultipartReader;
using zolt::platform::MultipartWriter;

namespace {

std::vector<MultipartPart> ReadAll(std::string_view body, const std::string& boundary) {
  std::vector<MultipartPart> parts;
  MultipartReader r(body, boundary);
  for (int i = 0; i < 10000; ++i) {
    auto p = r.NextPart();
    if (!p || !*p) break;
    parts.push_back(std::move(**p));
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)zolt::platform::DetectContentType(body);
  auto parts = ReadAll(body, "b0");
  MultipartWriter w;
  size_t whole = 0;
  for (const auto& p : parts) {
    if (p.truncated) break;
    if (!w.CreatePart(p.header)) return 0;
    w.Write(p.content);
    p.FileName();
    ++whole;
  }
  w.Close();
  auto again = ReadAll(w.Buffer(), w.Boundary());
  if (again.size() != whole) __builtin_trap();
  for (size_t i = 0; i < whole; ++i) {
    if (again[i].content != parts[i].content) __builtin_trap();
    // The writer puts header keys in sorted order.
    std::vector<std::pair<std::string, std::vector<std::string>>> a(
        again[i].header.entries().begin(), again[i].header.entries().end());
    std::vector<std::pair<std::string, std::vector<std::string>>> b(
        parts[i].header.entries().begin(), parts[i].header.entries().end());
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) __builtin_trap();
  }
  return 0;
}
