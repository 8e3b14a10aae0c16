/*
 * Splits Cookie header lines into name and value pairs. Each piece is trimmed, split, stripped of
 * quotes and validated, and then lands in the accepted list or, if the caller passed one, the
 * rejected list. ParseCookies feeds its lines one by one into a single vector, so order and
 * duplicates are kept.
 */
#include "platform/cookies.h"

#include <string_view>

#include "platform/mime_header.h"

namespace zolt::platform {

namespace {

// The white space an HTTP header value is trimmed of.
std::string_view TrimHeaderSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool ValidCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\';
}

}  // namespace

void AppendCookies(std::string_view full, std::vector<Cookie>& cookies,
                   std::vector<Cookie>* rejected) {
  std::string_view line = TrimHeaderSpace(full);
  while (!line.empty()) {
    std::string_view part = line;
    if (const size_t semi = line.find(';'); semi != std::string_view::npos) {
      part = line.substr(0, semi);
      line.remove_prefix(semi + 1);
    } else {
      line = {};
    }
    part = TrimHeaderSpace(part);
    // Empty pieces, as in "a=1;;b=2", are skipped and do not count as rejected.
    if (part.empty()) continue;
    std::string_view name = part, value;
    // Only the first "=" splits: "a=b=c" gives the name "a" and the value "b=c".
    if (const size_t eq = part.find('='); eq != std::string_view::npos) {
      name = part.substr(0, eq);
      value = part.substr(eq + 1);
    }
    std::string_view inner = value;
    // The size test keeps a lone quote from counting as both ends; it stays in the value and fails
    // the byte check.
    if (inner.size() > 1 && inner.front() == '"' && inner.back() == '"') {
      inner = inner.substr(1, inner.size() - 2);
    }
    bool valid = ValidHeaderKey(name);
    for (char c : inner) valid = valid && ValidCookieValueByte(static_cast<unsigned char>(c));
    if (valid) {
      cookies.push_back({std::string(name), std::string(inner)});
    } else if (rejected) {
      rejected->push_back({std::string(name), std::string(value)});
    }
  }
}

std::vector<Cookie> ParseCookies(const std::vector<std::string>& lines,
                                 std::vector<Cookie>* rejected) {
  std::vector<Cookie> cookies;
  for (const auto& line : lines) AppendCookies(line, cookies, rejected);
  return cookies;
}

}  // namespace zolt::platform
