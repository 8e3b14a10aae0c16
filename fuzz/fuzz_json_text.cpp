// Any bytes as a text of a JSON log line: the escaped string must always
// parse as one JSON string, and a text that is valid UTF-8 must read back
// as itself; cutting on a UTF-8 boundary must keep valid text valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "log/json_text.h"
#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string line = zolt::JSONString(in);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_string()) std::abort();
  const bool valid = zolt::platform::ValidUTF8(in);
  if (valid && std::string_view(v.as_string()) != in) std::abort();
  if (valid) {
    const std::string_view cut = zolt::CutUTF8(in, size / 2);
    if (cut.size() > size / 2 || !zolt::platform::ValidUTF8(cut)) std::abort();
  }
  return 0;
}
