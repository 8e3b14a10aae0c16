// Percent-encoding and -decoding of URL components: "%XY" stands for the
// byte XY, and in a query component "+" for a blank.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace zolt::platform {

// Fails at the first "%" that is not followed by two hexadecimal digits,
// with the message `invalid URL escape "%.."`; *badEscape (when given) then
// receives the offending escape as found: the "%" and at most two bytes.
Result<std::string> QueryUnescape(std::string_view s, std::string* badEscape = nullptr);

// The same for a path: "+" stays itself. Fails at the first malformed
// escape with the same message.
Result<std::string> PathUnescape(std::string_view s);

// Letters, digits and "-", "_", ".", "~" stay; a blank becomes "+"; every
// other byte becomes "%XY" with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);
// QueryEscape(s) appended to out.
void AppendQueryEscaped(std::string& out, std::string_view s);

}  // namespace zolt::platform
