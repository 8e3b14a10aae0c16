// Header names: the bytes they may hold and their canonical spelling.
#pragma once

#include <string>
#include <string_view>

namespace zolt::platform {

// "content-type" -> "Content-Type": the first letter and every letter after
// a "-" upper-case, the rest lower-case. A key holding a byte that cannot
// appear in a header name (not a token character) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// Whether key is already in that form (and holds only token characters).
bool IsCanonicalHeaderKey(std::string_view key);

// Whether key is a non-empty token (the bytes a header name may hold).
bool ValidHeaderKey(std::string_view key);

}  // namespace zolt::platform
