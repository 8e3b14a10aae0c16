// Standard output, written line by line: each call's whole text goes out
// before another call's, so lines from concurrent tasks never interleave,
// and nothing is buffered in the process (operators and tests read output
// live).
#pragma once

#include <string_view>

namespace zolt::platform {

// Writes text to standard output as it is (no newline added).
// Returns false when the write failed.
bool ConsoleWrite(std::string_view text);

// Writes all of data to fd, retrying after short writes and EINTR.
bool WriteAll(int fd, std::string_view data);

}  // namespace zolt::platform
