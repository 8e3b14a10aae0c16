// Reading the contents of a double-quoted string literal with backslash
// escapes, as written in C-family source code.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace zolt::platform {

// Decodes contents as if it stood between two double quotes. Escapes:
// \a \b \f \n \r \t \v \\ \" ; \xHH (a byte); \OOO (three octal digits, a
// byte, at most \377); \uHHHH and \UHHHHHHHH (a code point, no surrogates).
// Fails on any other escape, an unescaped double quote and a line feed.
// Bytes that are not valid UTF-8 come out as U+FFFD when the text holds an
// escape or such a byte (the text is then rebuilt character by character).
Result<std::string> UnquoteContents(std::string_view contents);

}  // namespace zolt::platform
