// HTML character references: the named references of the HTML standard and
// numeric references in decimal and hexadecimal form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolt::platform {

// s with every character reference replaced by its character, as an HTML
// parser reads text content: a name without its ";" is accepted for the
// legacy names and as the longest legacy prefix of a longer word ("&ampx"
// gives "&x"); numeric references map 0x80-0x9F through Windows-1252 and
// give U+FFFD for 0, surrogates and values above U+10FFFF. Anything that is
// not a reference stays as written.
std::string UnescapeHTML(std::string_view s);

// s with "&", "<", ">", the double and the single quote written as "&amp;",
// "&lt;", "&gt;", "&#34;" and "&#39;", and with escapeCR also a carriage
// return as "&#13;" (which an HTML parser would otherwise turn into a line
// feed).
std::string EscapeHTML(std::string_view s, bool escapeCR = false);

// The UTF-8 value of one named reference; name includes its ";" if any.
std::optional<std::string_view> LookupHTMLEntity(std::string_view name);

}  // namespace zolt::platform
