#include "log/log_text.h"

#include <fmt/core.h>

namespace zolt {

namespace {

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// The escape of one control byte.
void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

size_t escapedSize(unsigned char c) {
  if (!isControl(c)) return 1;
  return (c == '\r' || c == '\n' || c == '\t') ? 2 : 4;
}

}  // namespace

void AppendEscapedForLog(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!isControl(c)) continue;
    out.append(s.substr(start, i - start));
    appendEscape(out, c);
    start = i + 1;
  }
  out.append(s.substr(start));
}

std::string EscapeForLog(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedForLog(out, s);
  return out;
}

std::string ClipForLog(std::string_view s, size_t maxBytes) {
  // Only the bytes that can show are read: a 10 MB value costs no more
  // than a short one.
  size_t escaped = 0, fit = 0;
  for (; fit < s.size(); ++fit) {
    const size_t n = escapedSize(static_cast<unsigned char>(s[fit]));
    if (escaped + n > maxBytes) break;
    escaped += n;
  }
  if (fit == s.size()) return EscapeForLog(s);
  const std::string note = fmt::format("... ({} bytes)", s.size());
  // Room for the note, then back to the start of a UTF-8 sequence.
  while (fit > 0 && escaped + note.size() > maxBytes) {
    escaped -= escapedSize(static_cast<unsigned char>(s[--fit]));
  }
  while (fit > 0 && (static_cast<unsigned char>(s[fit]) & 0xC0) == 0x80) --fit;
  std::string out = EscapeForLog(s.substr(0, fit));
  out += note;
  return out;
}

}  // namespace zolt
