// Console colours. Colours are on only when standard output is a terminal
// (and TERM is not "dumb"); otherwise every helper returns its text as is.
#pragma once

#include <string>
#include <string_view>

namespace zolt::platform::color {

enum class Code { Red = 31, Green = 32, Yellow = 33, Blue = 34, Magenta = 35, Cyan = 36,
                  HiRed = 91, HiMagenta = 95 };

bool Enabled();
// Forces colours on or off (tests, and output that is known not to be a terminal).
void SetEnabled(bool on);

// The text wrapped in the colour's escape codes when colours are on.
std::string Paint(Code code, std::string_view text);
// The escape sequence that switches the console to a colour, or "" when off.
std::string Set(Code code);
// The escape sequence that resets the console colour, or "" when off.
std::string Reset();

inline std::string Red(std::string_view t) { return Paint(Code::Red, t); }
inline std::string Green(std::string_view t) { return Paint(Code::Green, t); }
inline std::string Yellow(std::string_view t) { return Paint(Code::Yellow, t); }
inline std::string Magenta(std::string_view t) { return Paint(Code::Magenta, t); }
inline std::string Cyan(std::string_view t) { return Paint(Code::Cyan, t); }
inline std::string HiRed(std::string_view t) { return Paint(Code::HiRed, t); }

}  // namespace zolt::platform::color
