// Base64 (RFC 4648) on OpenSSL's block coder: the standard alphabet with
// padding, and the URL alphabet without padding that JWS and our tokens use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolt::platform {

// The standard alphabet, padded with "=".
std::string Base64Encode(std::string_view bytes);
// The URL alphabet ("-" and "_"), without padding.
std::string Base64URL(std::string_view bytes);

// The standard alphabet, strictly: padding only where a final group of two
// or three characters needs it and nothing after it; line breaks (CR, LF)
// are ignored; anything else outside the alphabet fails.
std::optional<std::string> Base64Decode(std::string_view text);

// OpenSSL's own reading of the text (standard alphabet, or with url the URL
// alphabet, whose missing padding is added first): blanks around the text
// are ignored and a "=" inside it reads as zero bits. Empty text fails.
std::optional<std::string> Base64DecodeLenient(std::string_view text, bool url);

}  // namespace zolt::platform
