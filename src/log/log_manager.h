// The three log channels of the process: general, attack and suspect.
// Each writes to its own file in the working directory and to standard
// output; when a file cannot be opened the channel falls back silently.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "log/logger.h"
#include "platform/snapshot.h"

namespace zolt {

class LogManger {
 public:
  // A null logger means "open the default file": "default.log" for the
  // general channel (else standard output alone), "attacks.log" and
  // "suspicious.log" for the others (else the general channel's logger).
  static std::unique_ptr<LogManger> NewLogManger(std::shared_ptr<Logger> general,
                                                 std::shared_ptr<Logger> attack,
                                                 std::shared_ptr<Logger> suspect);
  static std::unique_ptr<LogManger> DefaultLogManager();

  // Attack channel: the red prefix "attack: ", a blank, the text.
  void ReportAttack(std::string_view text);
  template <typename... Args>
  void ReportAttackf(fmt::format_string<Args...> f, Args&&... args) {
    ReportAttack(fmt::format(f, std::forward<Args>(args)...));
  }
  // Suspect channel: the yellow prefix "suspect:", a blank, the text.
  void ReportSuspect(std::string_view text);
  template <typename... Args>
  void ReportSuspectf(fmt::format_string<Args...> f, Args&&... args) {
    ReportSuspect(fmt::format(f, std::forward<Args>(args)...));
  }

  // Points all three channels at one logger that throws everything away.
  void Discard();

  // The general channel's own operations.
  void Print(std::string_view text) { General()->Output(2, text); }
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  void Println(std::string_view text) { Print(text); }
  // A general line written by the channel's own thread (Logger::OutputLater).
  void OutputLater(std::string_view text) { General()->OutputLater(text); }
  // Every line given so far to any channel is written.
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

 private:
  platform::Snapshot<Logger> general_;
  platform::Snapshot<Logger> attack_;
  platform::Snapshot<Logger> suspect_;
};

// The process-wide channels, created by DefaultLogManager on first use
// (program start-up touches them first, so the files exist even for
// "--version"). Never destroyed: tasks may log until the process ends.
LogManger& Log();

}  // namespace zolt
