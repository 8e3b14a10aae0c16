// Case mapping of UTF-8 text per character with the Unicode simple case
// mapping. Text that is all ASCII is mapped byte by byte; otherwise every
// invalid byte becomes U+FFFD, so the result is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace zolt::platform {

std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

}  // namespace zolt::platform
