// A line logger: each line gets the local date and time in front, a newline
// when it has none, and goes out whole, in the order the lines were given.
// Writers never wait on each other's writes: a line given while another
// thread is writing is queued under the lock and that thread writes it with
// its own, so a busy proxy's threads do not queue up on the log files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
  // Writes what is still queued.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one line: prefix, header, message, and a newline if the message
  // does not end with one. The call depth is kept for interface parity; no
  // header here names a source position. Returns false when the write that
  // carried the line failed; a line queued for another thread's write
  // counts as written.
  bool Output(int calldepth, std::string_view message);
  // Queues one line, made as Output makes it, for the logger's own writing
  // thread and returns at once: for the line of every request, whose two
  // writes would otherwise be the request's. Lines keep their order with
  // those given to Output. Never waits: while the queue is over its bound
  // (the output fell behind) the line is left out and counted, and one line
  // in its place says how many were left out. Returns false then.
  bool OutputLater(std::string_view message);
  // Lines for later left out since the logger was made.
  uint64_t LeftOutLines() const;
  // Returns once every line given so far has been written (or its write
  // has failed): before the process ends.
  void Flush();

  int Flags() const;
  void SetFlags(int flags);
  std::string Prefix() const;
  void SetPrefix(std::string prefix);
  void SetOutput(LogSink sink);
  // The line that says how many lines for later were left out, made from
  // their count; unset, the plain "NOTE: ..." text (a JSON file needs a
  // line of its own format).
  void SetLeftOutNote(std::function<std::string(uint64_t leftOut)> note);

  // At most this many bytes wait for another thread's write; past it a
  // line for later is left out and a writer of a line now waits for the
  // queue to drain, so a stalled output never grows the queue without end.
  static constexpr size_t kMaxQueued = 1 << 20;
  // After each write the logger's thread pauses this long, unless this many
  // bytes of lines given for later are queued first.
  static constexpr std::chrono::milliseconds kBatchPause{10};
  static constexpr size_t kEarlyBatch = 64 << 10;

  // A sink that writes to the file descriptor fd (which stays open for the
  // life of the process), then to standard output; a failed file write
  // keeps the line from standard output as well.
  static LogSink FileThenStdout(int fd);
  static LogSink StdoutOnly();
  static LogSink Discard();

 private:
  // Appends the line to the queue; the caller holds the lock.
  void queueLine(std::unique_lock<std::mutex>& lock, std::string_view message);
  // Appends a line made as Output makes it to out; the caller holds the lock.
  void appendLine(std::string& out, std::string_view message) const;
  // Writes until nothing is queued, the lock released during each write;
  // the caller holds the lock and no other thread is writing.
  bool writeQueued(std::unique_lock<std::mutex>& lock);
  void flushLoop();

  mutable std::mutex mu_;
  std::condition_variable drained_;
  std::condition_variable wake_;  // lines for the writing thread, or stop
  std::thread flusher_;           // started with the first OutputLater
  bool stop_ = false;
  LogSink sink_;
  std::string queued_;    // whole lines waiting for the writing thread
  uint64_t leftOut_ = 0;  // lines for later left out at the end of queued_, not said yet
  uint64_t leftOutTotal_ = 0;
  bool writing_ = false;  // a thread is in the sink, outside the lock
  bool pausing_ = false;  // the logger's thread gathers lines before its next write
  std::string prefix_;
  int flags_;
  std::function<std::string(uint64_t)> leftOutNote_;
};

// The header for the current local time, e.g. "2026/12/15 04:05:06 ".
std::string FormatLogHeader(int flags);
// The same header appended to out.
void AppendLogHeader(std::string& out, int flags);

}  // namespace zolt
