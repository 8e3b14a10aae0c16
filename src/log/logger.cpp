#include "log/logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/console.h"

namespace zolt {

Logger::Logger(LogSink sink, std::string prefix, int flags)
    : sink_(std::move(sink)), prefix_(std::move(prefix)), flags_(flags) {}

Logger::~Logger() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  Flush();
}

std::string FormatLogHeader(int flags) {
  std::string out;
  AppendLogHeader(out, flags);
  return out;
}

void AppendLogHeader(std::string& out, int flags) {
  if ((flags & (Logger::kDate | Logger::kTime)) == 0) return;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // The text changes once a second; a busy proxy writes many lines a second.
  thread_local std::time_t cachedAt = -1;
  thread_local int cachedFlags = 0;
  thread_local std::string cached;
  if (now != cachedAt || flags != cachedFlags) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    cached.clear();
    if (flags & Logger::kDate) {
      std::snprintf(buf, sizeof buf, "%04d/%02d/%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday);
      cached += buf;
    }
    if (flags & Logger::kTime) {
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
      cached += buf;
    }
    cachedAt = now;
    cachedFlags = flags;
  }
  out += cached;
}

void Logger::appendLine(std::string& out, std::string_view message) const {
  const size_t start = out.size();
  out += prefix_;
  AppendLogHeader(out, flags_);
  out.append(message);
  if (out.size() == start || out.back() != '\n') out += '\n';
}

void Logger::queueLine(std::unique_lock<std::mutex>& lock, std::string_view message) {
  drained_.wait(lock, [&] { return !writing_ || queued_.size() < kMaxQueued; });
  appendLine(queued_, message);
}

bool Logger::writeQueued(std::unique_lock<std::mutex>& lock) {
  // This thread writes until nothing is queued, taking what others queued
  // meanwhile; the lock is not held during the write.
  writing_ = true;
  bool ok = true;
  std::string batch;
  while (!queued_.empty()) {
    batch.swap(queued_);
    queued_.clear();
    if (leftOut_ > 0) {
      // Lines were left out right after the last line of this batch: the
      // note goes where they would have been.
      appendLine(batch, leftOutNote_ ? leftOutNote_(leftOut_)
                                     : "NOTE: " + std::to_string(leftOut_) +
                                           " log lines left out: the log output fell behind");
      leftOut_ = 0;
    }
    drained_.notify_all();
    lock.unlock();
    bool wrote = sink_ ? sink_(batch) : false;
    lock.lock();
    ok = ok && wrote;
  }
  writing_ = false;
  drained_.notify_all();
  return ok;
}

bool Logger::Output(int /*calldepth*/, std::string_view message) {
  std::unique_lock<std::mutex> lock(mu_);
  queueLine(lock, message);
  if (writing_) return true;  // the writing thread takes it with its next batch
  return writeQueued(lock);
}

bool Logger::OutputLater(std::string_view message) {
  std::unique_lock<std::mutex> lock(mu_);
  // The caller is a request: it never waits for the output.
  const bool queued = queued_.size() < kMaxQueued;
  if (queued) {
    appendLine(queued_, message);
  } else {
    ++leftOut_;
    ++leftOutTotal_;
  }
  if (writing_) return queued;  // taken with the running write's next batch
  if (pausing_ && queued_.size() < kEarlyBatch) return queued;  // taken when the pause ends
  if (!flusher_.joinable() && !stop_) flusher_ = std::thread([this] { flushLoop(); });
  lock.unlock();
  wake_.notify_one();
  return queued;
}

uint64_t Logger::LeftOutLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return leftOutTotal_;
}

void Logger::flushLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || (!queued_.empty() && !writing_); });
    if (!queued_.empty() && !writing_) writeQueued(lock);
    if (stop_) return;
    // Lines given during a short pause go out together: a busy proxy's
    // request lines make one write every few milliseconds instead of a
    // wake-up and a write for every few lines.
    pausing_ = true;
    wake_.wait_for(lock, kBatchPause, [&] { return stop_ || queued_.size() >= kEarlyBatch; });
    pausing_ = false;
  }
}

void Logger::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  drained_.wait(lock, [&] { return !writing_; });
  if (!queued_.empty()) writeQueued(lock);
}

int Logger::Flags() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flags_;
}
void Logger::SetFlags(int flags) {
  std::lock_guard<std::mutex> lock(mu_);
  flags_ = flags;
}
std::string Logger::Prefix() const {
  std::lock_guard<std::mutex> lock(mu_);
  return prefix_;
}
void Logger::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(mu_);
  prefix_ = std::move(prefix);
}
void Logger::SetOutput(LogSink sink) {
  std::unique_lock<std::mutex> lock(mu_);
  // The writing thread calls the sink outside the lock: wait until it is done.
  drained_.wait(lock, [&] { return !writing_; });
  sink_ = std::move(sink);
}

void Logger::SetLeftOutNote(std::function<std::string(uint64_t)> note) {
  std::lock_guard<std::mutex> lock(mu_);
  leftOutNote_ = std::move(note);
}

LogSink Logger::FileThenStdout(int fd) {
  return [fd](std::string_view line) {
    if (!platform::WriteAll(fd, line)) return false;
    return platform::ConsoleWrite(line);
  };
}

LogSink Logger::StdoutOnly() {
  return [](std::string_view line) { return platform::ConsoleWrite(line); };
}

LogSink Logger::Discard() {
  return [](std::string_view) { return true; };
}

}  // namespace zolt
