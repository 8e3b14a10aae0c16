/*
 * Builds log text by appending to strings. The escaper copies unchanged bytes in runs and stops
 * only where a byte has to be replaced. JSONObject uses it for names and text values, and its
 * buffer starts with the opening brace; Take adds the closing one and moves the buffer out, so an
 * object is used up after that.
 */
#include "log/json_text.h"

#include <ctime>

#include <fmt/core.h>

#include "platform/utf8.h"

namespace zolt {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;  // the first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t width = 1;
      const char32_t r = platform::DecodeRune(s, i, &width);
      // A bad byte decodes to kRuneError with width 1. The width test keeps a genuine U+FFFD,
      // which takes three bytes, from being treated as an error.
      if (r != platform::kRuneError || width > 1) {
        i += width;  // well-formed: copied as it is
        continue;
      }
    }
    out.append(s.substr(start, i - start));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c >= 0x80) {
          // One replacement for each bad byte, since the scan goes on at the very next byte.
          out += "\\ufffd";
        } else {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        }
    }
    start = ++i;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string JSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s is longer than maxBytes, so s[end] exists. For "aé" (61 C3 A9) cut to 2, s[2] is a
  // continuation byte and end drops to 1, leaving "a".
  size_t end = maxBytes;
  // Back to the first byte of the sequence the cut would split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string RFC3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      t - std::chrono::system_clock::from_time_t(secs))
                      .count();
  std::tm tm{};
  localtime_r(&secs, &tm);
  const long offset = tm.tm_gmtoff / 60;  // minutes east of UTC
  // The sign is printed apart from the digits: -210 minutes gives "-03:30", where dividing the
  // negative number would put a second minus in the minutes.
  const long absOffset = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms < 0 ? 0 : ms,
                     offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
}

void JSONObject::name(std::string_view n) {
  // The buffer holds just "{" before the first member, so a comma is added from the second one on.
  if (text_.size() > 1) text_ += ',';
  AppendJSONString(text_, n);
  text_ += ':';
}

JSONObject& JSONObject::Text(std::string_view n, std::string_view value) {
  name(n);
  AppendJSONString(text_, value);
  return *this;
}

JSONObject& JSONObject::TextOrNull(std::string_view n, const std::optional<std::string>& value) {
  if (value) return Text(n, *value);
  name(n);
  text_ += "null";
  return *this;
}

JSONObject& JSONObject::Int(std::string_view n, int64_t value) {
  name(n);
  text_ += std::to_string(value);
  return *this;
}

JSONObject& JSONObject::Seconds(std::string_view n, std::optional<double> value) {
  name(n);
  text_ += value ? fmt::format("{:.6f}", *value) : std::string("null");
  return *this;
}

std::string JSONObject::Take() {
  text_ += '}';
  return std::move(text_);
}

}  // namespace zolt
