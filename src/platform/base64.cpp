/*
 * Converts between bytes and Base64 text through OpenSSL's one-shot block functions. Both encoders
 * share one path: the URL form is the standard output rewritten afterwards. Both decoders end in
 * decodeBlock, but Base64Decode checks every character first, while Base64DecodeLenient checks
 * little beyond the length and leaves the rest to OpenSSL.
 */
#include "platform/base64.h"

#include <openssl/evp.h>

namespace zolt::platform {

namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// OpenSSL's decoding of text, whose length is a multiple of 4, less the pad
// bytes that its padding characters stand for; none when OpenSSL refuses it.
std::optional<std::string> decodeBlock(std::string_view text, size_t pad) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // OpenSSL counts three bytes for every four characters, padding included: "TQ==" gives n = 3,
  // and pad = 2 leaves the single byte "M".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9. The resize to n drops that NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Base64URL(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  size_t data = 0;  // characters of the alphabet
  size_t pad = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r') continue;
    if (c == '=') {
      // Padding completes a final group of two or three characters.
      if (data % 4 < 2 || data % 4 + pad >= 4) return std::nullopt;
      ++pad;
    } else if (pad > 0 || !inAlphabet(c)) {
      return std::nullopt;
    } else {
      ++data;
    }
    clean += c;
  }
  // Padding must fill the last group exactly: "TQ=" has data 2 and pad 1, so it fails.
  if (pad > 0 ? data % 4 + pad != 4 : data % 4 != 0) return std::nullopt;
  return decodeBlock(clean, pad);
}

std::optional<std::string> Base64DecodeLenient(std::string_view in, bool url) {
  std::string s(in);
  if (url) {
    for (char& c : s) {
      // Refused before the mapping, after which they would look the same as "-" and "_".
      if (c == '+' || c == '/') return std::nullopt;
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
    while (s.size() % 4) s += '=';
  }
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (s.size() >= 1 && s[s.size() - 1] == '=') ++pad;
  if (s.size() >= 2 && s[s.size() - 2] == '=') ++pad;
  return decodeBlock(s, pad);
}

}  // namespace zolt::platform
