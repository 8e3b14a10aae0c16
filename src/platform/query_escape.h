// Percent-decoding of a URL query component: "%XY" becomes the byte XY and
// "+" becomes a blank.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace zolt::platform {

// Fails at the first "%" that is not followed by two hexadecimal digits,
// with the message `invalid URL escape "%.."`; *badEscape (when given) then
// receives the offending escape as found: the "%" and at most two bytes.
Result<std::string> QueryUnescape(std::string_view s, std::string* badEscape = nullptr);

}  // namespace zolt::platform
