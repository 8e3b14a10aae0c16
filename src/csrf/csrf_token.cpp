#include "csrf/csrf_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/core.h>

#include "platform/html_entities.h"
#include "platform/random.h"

namespace zolt::csrf {

namespace {

std::string Base64(std::string_view in, bool url) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  if (url) {
    for (char& c : out) c = c == '+' ? '-' : (c == '/' ? '_' : c);
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::optional<std::string> Unbase64(std::string_view in, bool url) {
  std::string s(in);
  if (url) {
    for (char& c : s) {
      if (c == '-') c = '+';
      else if (c == '_') c = '/';
      else if (c == '+' || c == '/') return std::nullopt;
    }
    while (s.size() % 4) s += '=';
  }
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (s.size() >= 1 && s[s.size() - 1] == '=') ++pad;
  if (s.size() >= 2 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string Sign(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string SetupSecret(const std::string& configured) {
  if (configured.size() >= 32) return configured;
  return (configured + platform::RandStringBytesMaskImprSrc(32)).substr(0, 32);
}

std::string NewRealToken() {
  std::string t(kTokenBytes, '\0');
  platform::SecureRandomBytes(t.data(), t.size());
  return t;
}

std::string EncodeCookie(std::string_view key, std::string_view name, std::string_view token) {
  std::string payload = Base64(token, true);
  std::string mac = Sign(key, std::string(name) + "|" + payload);
  return payload + "." + Base64(mac, true);
}

std::optional<std::string> DecodeCookie(std::string_view key, std::string_view name,
                                        std::string_view value) {
  size_t dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = value.substr(0, dot);
  auto mac = Unbase64(value.substr(dot + 1), true);
  if (!mac || !ConstantTimeEqual(*mac, Sign(key, std::string(name) + "|" + std::string(payload))))
    return std::nullopt;
  auto token = Unbase64(payload, true);
  if (!token || token->size() != kTokenBytes) return std::nullopt;
  return token;
}

std::string MaskToken(std::string_view token) {
  std::string pad(token.size(), '\0');
  platform::SecureRandomBytes(pad.data(), pad.size());
  std::string out = pad;
  for (size_t i = 0; i < token.size(); ++i) out += static_cast<char>(pad[i] ^ token[i]);
  return Base64(out, false);
}

std::optional<std::string> UnmaskToken(std::string_view masked) {
  auto raw = Unbase64(masked, false);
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
