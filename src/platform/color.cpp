/*
 * Wraps text in ANSI escape sequences, or leaves it plain, according to one process-wide flag.
 * Detection fills the flag on first use; after that the helpers only read it and SetEnabled
 * overwrites it.
 */
#include "platform/color.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zolt::platform::color {

namespace {

bool Detect() {
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::atomic<bool>& State() {
  static std::atomic<bool> on{Detect()};
  return on;
}

}  // namespace

bool Enabled() { return State().load(std::memory_order_relaxed); }
// Relaxed order is enough, since the flag guards no other data.
void SetEnabled(bool on) { State().store(on, std::memory_order_relaxed); }

std::string Set(Code code) {
  if (!Enabled()) return {};
  return "\x1b[" + std::to_string(static_cast<int>(code)) + "m";
}

std::string Reset() { return Enabled() ? "\x1b[0m" : ""; }

std::string Paint(Code code, std::string_view text) {
  if (!Enabled()) return std::string(text);
  std::string out = Set(code);
  out.append(text);
  out += "\x1b[0m";
  return out;
}

}  // namespace zolt::platform::color
