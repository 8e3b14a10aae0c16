#include "log/log_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/color.h"

namespace zolt {

namespace {

// Opens name for appending (created with 0666 before the umask); the
// descriptor stays open for the life of the process.
std::shared_ptr<Logger> OpenFileLogger(const char* name) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  return std::make_shared<Logger>(Logger::FileThenStdout(fd), "", Logger::kStdFlags);
}

}  // namespace

std::unique_ptr<LogManger> LogManger::NewLogManger(std::shared_ptr<Logger> general,
                                                   std::shared_ptr<Logger> attack,
                                                   std::shared_ptr<Logger> suspect) {
  auto m = std::make_unique<LogManger>();
  if (!general) general = OpenFileLogger("default.log");
  if (!general) general = std::make_shared<Logger>(Logger::StdoutOnly(), "", Logger::kStdFlags);
  if (!attack) attack = OpenFileLogger("attacks.log");
  if (!attack) attack = general;
  if (!suspect) suspect = OpenFileLogger("suspicious.log");
  if (!suspect) suspect = general;
  m->general_.store(std::move(general));
  m->attack_.store(std::move(attack));
  m->suspect_.store(std::move(suspect));
  return m;
}

std::unique_ptr<LogManger> LogManger::DefaultLogManager() {
  return NewLogManger(nullptr, nullptr, nullptr);
}

void LogManger::ReportAttack(std::string_view text) {
  std::string line = platform::color::Red("attack: ");
  line += ' ';
  line.append(text);
  AttackLogger()->Output(2, line);
}

void LogManger::ReportSuspect(std::string_view text) {
  std::string line = platform::color::Yellow("suspect:");
  line += ' ';
  line.append(text);
  SuspectLogger()->Output(2, line);
}

void LogManger::Discard() {
  auto sink = std::make_shared<Logger>(Logger::Discard(), "", Logger::kStdFlags);
  general_.store(sink);
  attack_.store(sink);
  suspect_.store(sink);
}

void LogManger::Flush() {
  General()->Flush();
  AttackLogger()->Flush();
  SuspectLogger()->Flush();
}

void LogManger::Fatal(std::string_view text) {
  Print(text);
  Flush();
  std::exit(1);
}

void LogManger::Panic(std::string_view text) {
  Print(text);
  throw std::runtime_error(std::string(text));
}

LogManger& Log() {
  static LogManger* instance = LogManger::DefaultLogManager().release();
  return *instance;
}

}  // namespace zolt
