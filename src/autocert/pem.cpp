#include "autocert/pem.h"

#include <array>
#include <cstdint>

namespace zolt::autocert {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kNewlineBegin = "\n-----BEGIN ";
constexpr std::string_view kNewlineEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// One line without its line break and trailing blanks, tabs or carriage
// returns; *rest is what follows the line break.
std::string_view getLine(std::string_view data, std::string_view* rest) {
  size_t i = data.find('\n');
  std::string_view line;
  if (i == std::string_view::npos) {
    line = data;
    *rest = {};
  } else {
    line = data.substr(0, i);
    *rest = data.substr(i + 1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += left == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;
  int pad = 0;
  for (char ch : text) {
    if (ch == '\n' || ch == '\r') continue;
    if (ch == '=') {
      // Padding completes a quantum of two or three characters.
      if (n < 2 || n + pad >= 4) return std::nullopt;
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    int8_t v = table[static_cast<uint8_t>(ch)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      n = 0;
    }
  }
  if (pad > 0) {
    if (n + pad != 4) return std::nullopt;
    acc <<= 6 * pad;
    out += static_cast<char>(acc >> 16);
    if (n == 3) out += static_cast<char>(acc >> 8);
  } else if (n != 0) {
    return std::nullopt;
  }
  return out;
}

std::string PemEncode(std::string_view type, std::string_view bytes) {
  std::string b64 = Base64Encode(bytes);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out += kBegin;
  out += type;
  out += "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END ";
  out += type;
  out += "-----\n";
  return out;
}

std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest_out) {
  std::string_view rest = data;
  *rest_out = data;
  for (;;) {
    if (rest.substr(0, kBegin.size()) == kBegin) {
      rest.remove_prefix(kBegin.size());
    } else if (size_t i = rest.find(kNewlineBegin); i != std::string_view::npos) {
      rest.remove_prefix(i + kNewlineBegin.size());
    } else {
      return std::nullopt;
    }
    std::string_view typeLine = getLine(rest, &rest);
    if (typeLine.size() < kDashes.size() ||
        typeLine.substr(typeLine.size() - kDashes.size()) != kDashes) {
      continue;
    }
    typeLine.remove_suffix(kDashes.size());

    // Headers ("Name: value" lines) are skipped; their values are not used.
    bool headers = false;
    for (;;) {
      if (rest.empty()) return std::nullopt;
      std::string_view next;
      std::string_view line = getLine(rest, &next);
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      rest = next;
    }

    size_t endIndex;
    size_t trailerIndex;
    if (!headers && rest.substr(0, kNewlineEnd.size() - 1) == kNewlineEnd.substr(1)) {
      endIndex = 0;
      trailerIndex = kNewlineEnd.size() - 1;
    } else {
      endIndex = rest.find(kNewlineEnd);
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + kNewlineEnd.size();
    }
    std::string_view trailer = rest.substr(trailerIndex);
    size_t trailerLen = typeLine.size() + kDashes.size();
    if (trailer.size() < trailerLen) continue;
    std::string_view restOfEndLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    if (trailer.substr(0, typeLine.size()) != typeLine ||
        trailer.substr(typeLine.size()) != kDashes) {
      continue;
    }
    std::string_view ignored;
    if (!getLine(restOfEndLine, &ignored).empty()) continue;

    std::string body;
    for (char ch : rest.substr(0, endIndex)) {
      if (ch != ' ' && ch != '\t') body += ch;
    }
    std::optional<std::string> bytes = Base64Decode(body);
    if (!bytes) continue;
    getLine(rest.substr(endIndex + kNewlineEnd.size() - 1), &rest);
    *rest_out = rest;
    return PemBlock{std::string(typeLine), std::move(*bytes)};
  }
}

}  // namespace zolt::autocert
