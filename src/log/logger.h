// A line logger: each line gets the local date and time in front, a newline
// when it has none, and goes out in one write under the logger's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zolt {

// Where a logger's lines go. Returns false when the write failed.
using LogSink = std::function<bool(std::string_view line)>;

class Logger {
 public:
  // Flags select the line header, as in the classic Unix logger.
  static constexpr int kDate = 1;
  static constexpr int kTime = 2;
  static constexpr int kStdFlags = kDate | kTime;

  Logger(LogSink sink, std::string prefix, int flags);

  // Writes one line: prefix, header, message, and a newline if the message
  // does not end with one. The call depth is kept for interface parity; no
  // header here names a source position.
  bool Output(int calldepth, std::string_view message);

  int Flags() const;
  void SetFlags(int flags);
  std::string Prefix() const;
  void SetPrefix(std::string prefix);
  void SetOutput(LogSink sink);

  // A sink that writes to the file descriptor fd (which stays open for the
  // life of the process), then to standard output; a failed file write
  // keeps the line from standard output as well.
  static LogSink FileThenStdout(int fd);
  static LogSink StdoutOnly();
  static LogSink Discard();

 private:
  mutable std::mutex mu_;
  LogSink sink_;
  std::string prefix_;
  int flags_;
};

// The header for the current local time, e.g. "2026/12/15 04:05:06 ".
std::string FormatLogHeader(int flags);

}  // namespace zolt
