// The three log channels of the process: general, attack and suspect.
// Each writes to its own file in the working directory and to standard
// output; when a file cannot be opened the channel falls back silently.
// Beside them, two optional JSON files (findings, requests) that only the
// configuration names and that go to their file alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "log/line_budget.h"
#include "log/logger.h"
#include "platform/snapshot.h"

namespace zolt {

class LogManager {
 public:
  // Attack and suspect lines a second that each of the two channels
  // writes when the configuration does not say: far above what a site
  // sees from scanners and mistyped forms (a few lines a minute, a few
  // dozen a second at a scanner's peak), far below a flood's tens of
  // thousands, which would fill the disk.
  static constexpr int64_t kDefaultReportLinesPerSecond = 200;

  LogManager();
  // Stops the thread that says the left-out counts.
  ~LogManager();
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // A null logger means "open the default file": "default.log" for the
  // general channel (else standard output alone), "attacks.log" and
  // "suspicious.log" for the others (else the general channel's logger).
  static std::unique_ptr<LogManager> NewLogManager(std::shared_ptr<Logger> general,
                                                 std::shared_ptr<Logger> attack,
                                                 std::shared_ptr<Logger> suspect);
  static std::unique_ptr<LogManager> DefaultLogManager();

  // Attack channel: the red prefix "attack: ", a blank, the text. Control
  // bytes in the text (but a colour code's escape and a final newline) are
  // written as escapes: no text can start a line of its own. Past the
  // lines a second of SetReportLinesPerSecond, a line is counted instead,
  // and one line says the count once its second is over. Returns whether
  // the line was written (within the budget).
  bool ReportAttack(std::string_view text);
  template <typename... Args>
  void ReportAttackf(fmt::format_string<Args...> f, Args&&... args) {
    ReportAttack(fmt::format(f, std::forward<Args>(args)...));
  }
  // Suspect channel: the yellow prefix "suspect:", a blank, the text; as
  // ReportAttack, with a budget of its own.
  bool ReportSuspect(std::string_view text);
  template <typename... Args>
  void ReportSuspectf(fmt::format_string<Args...> f, Args&&... args) {
    ReportSuspect(fmt::format(f, std::forward<Args>(args)...));
  }

  // Points all three channels at one logger that throws everything away.
  void Discard();

  // Closes the files the manager opened by name and opens them again (for
  // appending, created when missing), so that a log rotated by renaming
  // goes on in a new file. A file that cannot be opened falls back as at
  // start: the general channel to standard output alone, the others to the
  // general channel. Lines given meanwhile are kept, in order, and written
  // whole to the file in force when their turn comes. Channels made from
  // loggers given to NewLogManager are left alone.
  void Reopen();

  // The budget of each of the attack and the suspect channel: below 0 no
  // limit, 0 the default. Takes effect at once (a configuration reload
  // sets it).
  void SetReportLinesPerSecond(int64_t perSecond);
  int64_t ReportLinesPerSecond() const { return attackBudget_.Limit(); }
  // Writes the note of every second that is over and had lines left out.
  // A thread of the manager calls it every second once a line was left
  // out; tests call it themselves.
  void SayLeftOutLines();
  // The clock of the budgets, in whole seconds (the system clock unless a
  // test sets one).
  void SetClock(std::function<int64_t()> seconds);

  // The general channel's own operations.
  void Print(std::string_view text) { General()->Output(2, text); }
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  void Println(std::string_view text) { Print(text); }
  // A general line written by the channel's own thread (Logger::OutputLater).
  void OutputLater(std::string_view text) { General()->OutputLater(text); }
  // Every line given so far to any channel is written, and the lines left
  // out over the budgets so far are said.
  void Flush();
  [[noreturn]] void Fatal(std::string_view text);
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
    Fatal(fmt::format(f, std::forward<Args>(args)...));
  }
  [[noreturn]] void Panic(std::string_view text);
  bool Output(int calldepth, std::string_view text) {
    return General()->Output(calldepth + 1, text);
  }
  int Flags() const { return General()->Flags(); }
  void SetFlags(int flags) { General()->SetFlags(flags); }
  std::string Prefix() const { return General()->Prefix(); }
  void SetPrefix(std::string prefix) { General()->SetPrefix(std::move(prefix)); }
  void SetOutput(LogSink sink) { General()->SetOutput(std::move(sink)); }

  std::shared_ptr<Logger> General() const { return general_.load(); }
  std::shared_ptr<Logger> AttackLogger() const { return attack_.load(); }
  std::shared_ptr<Logger> SuspectLogger() const { return suspect_.load(); }

  // The JSON files of findings ("AttackLogJSON") and of requests
  // ("AccessLogJSON"): null while no file is named. One object a line,
  // no header; callers write with Logger::OutputLater, so a request never
  // waits for the file.
  std::shared_ptr<Logger> AttackJSON() const;
  std::shared_ptr<Logger> AccessJSON() const;
  // Opens, keeps or closes the two files for the names a configuration
  // gives ("" for none), relative to the working directory: a file named
  // as before keeps its logger and its order. A file that cannot be opened
  // is said on the general channel and its channel stays off until the
  // next load or Reopen names it again. Reopen reopens them as the others.
  void SetJSONFiles(const std::string& attackFile, const std::string& accessFile);

 private:
  // What ReportAttack and ReportSuspect share: the guard, the budget and
  // the note of left-out lines.
  bool report(LineBudget& budget, const char* what, const std::shared_ptr<Logger>& channel,
              std::string line, std::string_view text);
  // One JSON channel: its logger (null when off), the file it writes and
  // whether it is on, read without a lock by every request.
  struct JSONChannel {
    platform::Snapshot<Logger> logger;
    std::string file;  // guarded by reopenMu_
    std::atomic<bool> on{false};
  };
  // Points ch at file (reopenMu_ held); reopen opens it again even when
  // the name is the same.
  void setJSONFile(JSONChannel& ch, const std::string& file, bool reopen);
  void sayLeftOut(const char* what, Logger& channel, const LineBudget::Verdict& v, int64_t limit);
  // Says the lines left out in the seconds before `second`.
  void sayLeftOutBefore(int64_t second);
  void startSweeper();
  int64_t nowSeconds() const;

  // Reopens the attack or suspect channel's file.
  void reopenReport(platform::Snapshot<Logger>& slot, const char* name);

  platform::Snapshot<Logger> general_;
  platform::Snapshot<Logger> attack_;
  platform::Snapshot<Logger> suspect_;
  // Which channels the manager opened by name; guarded by reopenMu_, which
  // keeps one Reopen at a time.
  std::mutex reopenMu_;
  bool generalByName_ = false;
  bool attackByName_ = false;
  bool suspectByName_ = false;
  JSONChannel attackJSON_;
  JSONChannel accessJSON_;
  LineBudget attackBudget_{kDefaultReportLinesPerSecond};
  LineBudget suspectBudget_{kDefaultReportLinesPerSecond};

  mutable std::mutex clockMu_;
  std::function<int64_t()> clock_;
  std::atomic<bool> hasClock_{false};
  std::mutex sweepMu_;
  std::condition_variable sweepWake_;
  bool sweepStop_ = false;
  std::thread sweeper_;  // started with the first line left out
  std::atomic<bool> sweeperStarted_{false};
};

// The process-wide channels, created by DefaultLogManager on first use
// (program start-up touches them first, so the files exist even for
// "--version"). Never destroyed: tasks may log until the process ends.
LogManager& Log();
// Makes the process-wide channels, when they are first used, write to
// standard output only and open no file (a check of the configuration
// writes nothing). No effect once they exist.
void UseConsoleOnlyLogs();

}  // namespace zolt
