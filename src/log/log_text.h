// Text from outside (a request, an uploaded file's name) as a log line may
// carry it: nothing in it may start a line of its own or send the terminal
// a control sequence, and a line stays short whatever the client sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zolt {

// How much of one text from a request a log line carries at most.
inline constexpr size_t kMaxLoggedTextBytes = 1024;

// s with its control bytes written as escapes: "\r", "\n", "\t", and
// "\xNN" (two lower-case hex digits) for the others below 0x20 and 0x7F.
std::string EscapeForLog(std::string_view s);
// Appends EscapeForLog(s) to out.
void AppendEscapedForLog(std::string& out, std::string_view s);

// EscapeForLog(s) cut to at most maxBytes (never inside an escape or a
// UTF-8 sequence); a cut text ends with "... (N bytes)", N the length of s.
std::string ClipForLog(std::string_view s, size_t maxBytes);

}  // namespace zolt
