// Any bytes as HTML text: unescaping must not crash, must leave a text
// without "&" unchanged, must keep valid UTF-8 valid, must not blow a text
// up, and must undo escaping exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/html_entities.h"
#include "platform/utf8.h"

using namespace zolt::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string plain = UnescapeHTML(text);
  if (text.find('&') == std::string_view::npos && plain != text) std::abort();
  // The most a reference can give per byte of its own is a short name
  // such as "&nGt;" standing for two characters.
  if (plain.size() > 2 * text.size()) std::abort();
  if (ValidUTF8(text) && !ValidUTF8(plain)) std::abort();

  for (bool escapeCR : {false, true}) {
    if (UnescapeHTML(EscapeHTML(text, escapeCR)) != text) std::abort();
  }
  return 0;
}
