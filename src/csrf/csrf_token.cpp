/*
 * Issues and verifies CSRF tokens without server-side storage: the signed cookie carries the real
 * token, and pages carry a masked copy. EncodeCookie and DecodeCookie must be given the same key
 * and name, since both go into the MAC. Matches unmasks what the client submitted and compares it
 * with the token that DecodeCookie returned.
 */
#include "csrf/csrf_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/core.h>

#include "platform/base64.h"
#include "platform/html_entities.h"
#include "platform/random.h"

namespace zolt::csrf {

namespace {

std::string Sign(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // The explicit length keeps zero bytes in the MAC; SHA-256 gives 32.
  return std::string(reinterpret_cast<char*>(mac), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string SetupSecret(const std::string& configured) {
  if (configured.size() >= 32) return configured;
  // A 10-character secret gets 22 random ones, so each call yields a different key: keep one
  // result, or cookies signed earlier stop verifying.
  return (configured + platform::RandStringBytesMaskImprSrc(32)).substr(0, 32);
}

std::string NewRealToken() {
  std::string t(kTokenBytes, '\0');
  platform::SecureRandomBytes(t.data(), t.size());
  return t;
}

std::string EncodeCookie(std::string_view key, std::string_view name, std::string_view token) {
  std::string payload = platform::Base64URL(token);
  std::string mac = Sign(key, std::string(name) + "|" + payload);
  return payload + "." + platform::Base64URL(mac);
}

std::optional<std::string> DecodeCookie(std::string_view key, std::string_view name,
                                        std::string_view value) {
  // The base64url alphabet has no dot, so the first one is the separator.
  size_t dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = value.substr(0, dot);
  auto mac = platform::Base64DecodeLenient(value.substr(dot + 1), true);
  // The MAC covers the still encoded payload, so it is checked before the token is decoded.
  if (!mac || !ConstantTimeEqual(*mac, Sign(key, std::string(name) + "|" + std::string(payload))))
    return std::nullopt;
  auto token = platform::Base64DecodeLenient(payload, true);
  if (!token || token->size() != kTokenBytes) return std::nullopt;
  return token;
}

std::string MaskToken(std::string_view token) {
  std::string pad(token.size(), '\0');
  platform::SecureRandomBytes(pad.data(), pad.size());
  std::string out = pad;
  // With pad byte 0x5A, token byte 0x0F is stored as 0x55; UnmaskToken XORs them back to 0x0F.
  for (size_t i = 0; i < token.size(); ++i) out += static_cast<char>(pad[i] ^ token[i]);
  return platform::Base64Encode(out);
}

std::optional<std::string> UnmaskToken(std::string_view masked) {
  auto raw = platform::Base64DecodeLenient(masked, false);
  // Exactly 64 bytes keep both halves' indexes in range; empty input ends here.
  if (!raw || raw->size() != 2 * kTokenBytes) return std::nullopt;
  std::string token(kTokenBytes, '\0');
  for (size_t i = 0; i < kTokenBytes; ++i) token[i] = static_cast<char>((*raw)[i] ^ (*raw)[i + kTokenBytes]);
  return token;
}

bool Matches(std::string_view masked, std::string_view realToken) {
  auto token = UnmaskToken(masked);
  return token && ConstantTimeEqual(*token, realToken);
}

std::string TokenField(std::string_view field, std::string_view masked) {
  return fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">",
                     platform::EscapeHTML(field), platform::EscapeHTML(masked));
}

}  // namespace zolt::csrf
