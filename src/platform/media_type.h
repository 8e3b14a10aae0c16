// Media-type and disposition header values: "type/subtype; key=value; ...".
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zolt::platform {

struct MediaType {
  std::string type;  // lower-cased
  std::map<std::string, std::string> params;  // keys lower-cased
};

// Parses a Content-Type or Content-Disposition value. Parameter values are
// tokens or quoted strings (backslash escapes); RFC 2231 extended values
// (key*=charset'lang'percent-encoded, with continuations) are decoded for
// the UTF-8 and US-ASCII charsets. A duplicate parameter is an error.
Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace zolt::platform
