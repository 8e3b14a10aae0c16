// Text for the JSON log files: one object a line, every string escaped so
// that the line parses whatever bytes a client sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolt {

// How much of a request's text (the payload of a finding) a JSON line
// carries at most, before escaping.
inline constexpr size_t kMaxJSONTextBytes = 1024;

// Appends s as a JSON string, quotes included. '"' and '\' are escaped;
// control characters are written as \n, \r, \t, \b, \f or \u00XX (DEL as
// \u007f); every byte that is not part of a well-formed UTF-8 sequence
// becomes \ufffd. The result is always valid JSON in valid UTF-8.
void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);

// s cut to at most maxBytes, never inside a UTF-8 sequence.
std::string_view CutUTF8(std::string_view s, size_t maxBytes);

// The RFC 3339 text of t in local time, with milliseconds and the offset:
// "2026-12-16T07:40:35.123+01:00".
std::string RFC3339(std::chrono::system_clock::time_point t);

// One JSON object, built member by member in the order given.
class JSONObject {
 public:
  JSONObject& Text(std::string_view name, std::string_view value);
  // A text member, or null when the value is absent.
  JSONObject& TextOrNull(std::string_view name, const std::optional<std::string>& value);
  JSONObject& Int(std::string_view name, int64_t value);
  // A number in seconds with microsecond precision, or null.
  JSONObject& Seconds(std::string_view name, std::optional<double> value);
  // The object's text, without a newline.
  std::string Take();

 private:
  void name(std::string_view n);
  std::string text_ = "{";
};

}  // namespace zolt
