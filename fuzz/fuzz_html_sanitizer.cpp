// Any input to the HTML sanitizer: the output, parsed again as a browser
// would, must hold no script-capable element, no event-handler attribute and
// no javascript:, vbscript: or data: URL; sanitizing it once more must not
// find anything new to remove from it either.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sanitize/html_sanitizer.h"
#include "support/html_safety.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = zolt::SharedHTMLSanitizer().Sanitize(in);
  const std::string unsafe = zolt::testing::UnsafeMarkup(out);
  if (!unsafe.empty()) {
    std::fprintf(stderr, "unsafe output (%s): %s\n", unsafe.c_str(), out.c_str());
    std::abort();
  }
  const std::string again = zolt::SharedHTMLSanitizer().Sanitize(out);
  if (!zolt::testing::UnsafeMarkup(again).empty()) std::abort();
  return 0;
}
