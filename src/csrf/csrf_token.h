// CSRF tokens: a real token bound to a signed cookie, and a per-request
// masked form of it for pages and headers. Formats are our own:
//   cookie value  = base64url(token) "." base64url(HMAC-SHA256(key, name "|" base64url(token)))
//   masked token  = base64(pad || (pad XOR token)), pad fresh for every request
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolt::csrf {

inline constexpr size_t kTokenBytes = 32;

// The middleware's key for a configured secret: shorter secrets are padded
// with random letters to 32 characters; longer ones are used whole.
std::string SetupSecret(const std::string& configured);

std::string NewRealToken();
std::string EncodeCookie(std::string_view key, std::string_view name, std::string_view token);
// The real token of a cookie value whose signature holds, else nothing.
std::optional<std::string> DecodeCookie(std::string_view key, std::string_view name,
                                        std::string_view value);

std::string MaskToken(std::string_view token);
std::optional<std::string> UnmaskToken(std::string_view masked);

// Whether a submitted (masked) token matches the real token; constant time.
bool Matches(std::string_view masked, std::string_view realToken);

// <input type="hidden" name="FIELD" value="TOKEN">
std::string TokenField(std::string_view field, std::string_view masked);

}  // namespace zolt::csrf
