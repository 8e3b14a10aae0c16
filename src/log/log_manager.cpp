/*
 * Keeps three text channels and two optional JSON channels, each in a slot that can be swapped
 * while other threads log. Attack and suspect reports pass a budget per second; the number of
 * lines it held back is written by the next report, by a sweeper thread or by Flush. Reopening
 * exchanges the output behind an existing logger where possible, so that queued lines keep their
 * order. Channels whose file cannot be opened fall back to the general logger or, for that one, to
 * standard output.
 */
#include "log/log_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "log/json_text.h"
#include "log/log_text.h"
#include "platform/color.h"
#include "platform/console.h"

namespace zolt {

namespace {

// Opens name for appending (created with 0666 before the umask) and makes
// the sink that writes to it, then to standard output; the descriptor
// closes when the last copy of the sink goes (a reopen replaced it). Null
// when the file cannot be opened.
LogSink OpenFileSink(const char* name) {
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs the process starts.
  int fd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // A shared_ptr made with a deleter runs it even for a null pointer, so this acts as a counted
  // owner of the descriptor that the copyable sink can capture.
  std::shared_ptr<void> closer(nullptr, [fd](void*) { ::close(fd); });
  return [closer, write = Logger::FileThenStdout(fd)](std::string_view line) { return write(line); };
}

std::shared_ptr<Logger> OpenFileLogger(const char* name) {
  auto sink = OpenFileSink(name);
  if (!sink) return nullptr;
  return std::make_shared<Logger>(std::move(sink), "", Logger::kStdFlags);
}

// text with its control bytes escaped, except the escape byte of a colour
// code (the channel's own texts are coloured; texts from a request come
// escaped already) and a final newline (some formats keep one).
std::string guardLine(std::string_view text) {
  std::string_view body = text;
  const bool newline = !body.empty() && body.back() == '\n';
  if (newline) body.remove_suffix(1);
  bool clean = true;
  for (unsigned char c : body) {
    if ((c < 0x20 && c != 0x1B) || c == 0x7F) {
      clean = false;
      break;
    }
  }
  // Text without control bytes is returned as it came, final newline included.
  if (clean) return std::string(text);
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == 0x1B) continue;
    if (c >= 0x20 && c != 0x7F) continue;
    out.append(body.substr(start, i - start));
    // A newline inside the text would otherwise split one report into two log lines.
    AppendEscapedForLog(out, body.substr(i, 1));
    start = i + 1;
  }
  out.append(body.substr(start));
  if (newline) out += '\n';
  return out;
}

std::string clockText(int64_t second) {
  std::time_t t = static_cast<std::time_t>(second);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

LogManager::LogManager() = default;

LogManager::~LogManager() {
  {
    // Setting the flag under the mutex keeps the sweeper from missing the wake-up between testing
    // it and going to sleep.
    std::lock_guard<std::mutex> lock(sweepMu_);
    sweepStop_ = true;
  }
  sweepWake_.notify_all();
  // The sweeper uses this object's members, so it has to end before they are destroyed.
  if (sweeper_.joinable()) sweeper_.join();
}

std::unique_ptr<LogManager> LogManager::NewLogManager(std::shared_ptr<Logger> general,
                                                   std::shared_ptr<Logger> attack,
                                                   std::shared_ptr<Logger> suspect) {
  auto m = std::make_unique<LogManager>();
  // Taken before the fallbacks below fill the pointers: these flags tell Reopen which channels it
  // opens by file name, and loggers passed in by the caller are left alone.
  m->generalByName_ = !general;
  m->attackByName_ = !attack;
  m->suspectByName_ = !suspect;
  if (!general) general = OpenFileLogger("default.log");
  if (!general) general = std::make_shared<Logger>(Logger::StdoutOnly(), "", Logger::kStdFlags);
  if (!attack) attack = OpenFileLogger("attacks.log");
  // Sharing the general logger is also how reopenReport later recognises a channel that fell back.
  if (!attack) attack = general;
  if (!suspect) suspect = OpenFileLogger("suspicious.log");
  if (!suspect) suspect = general;
  m->general_.store(std::move(general));
  m->attack_.store(std::move(attack));
  m->suspect_.store(std::move(suspect));
  return m;
}

std::unique_ptr<LogManager> LogManager::DefaultLogManager() {
  return NewLogManager(nullptr, nullptr, nullptr);
}

bool LogManager::ReportAttack(std::string_view text) {
  return report(attackBudget_, "attack", AttackLogger(), platform::color::Red("attack: "), text);
}

bool LogManager::ReportSuspect(std::string_view text) {
  return report(suspectBudget_, "suspect", SuspectLogger(), platform::color::Yellow("suspect:"), text);
}

bool LogManager::report(LineBudget& budget, const char* what, const std::shared_ptr<Logger>& channel,
                       std::string line, std::string_view text) {
  const LineBudget::Verdict v = budget.Admit(nowSeconds());
  // The note about an earlier second goes out first, even when this line is itself refused.
  if (v.leftOut > 0) sayLeftOut(what, *channel, v, budget.Limit());
  if (!v.write) {
    // Without further reports nobody would say the count, so the first refused line starts the
    // thread that does.
    startSweeper();
    return false;
  }
  line += ' ';
  line += guardLine(text);
  channel->Output(2, line);
  return true;
}

void LogManager::sayLeftOut(const char* what, Logger& channel, const LineBudget::Verdict& v,
                           int64_t limit) {
  // Not an attack line itself: whoever counts "attack:" lines counts the
  // attacks that were written.
  channel.Output(2, fmt::format("NOTE: {} {} lines of {} left out: over {} a second "
                                "(ReportLinesPerSecond)",
                                v.leftOut, what, clockText(v.leftOutSecond), limit));
}

void LogManager::SetReportLinesPerSecond(int64_t perSecond) {
  // Zero stands for the default here, although a budget of 0 would let nothing through; a negative
  // value passes on and means no limit.
  if (perSecond == 0) perSecond = kDefaultReportLinesPerSecond;
  attackBudget_.SetLimit(perSecond);
  suspectBudget_.SetLimit(perSecond);
}

void LogManager::SayLeftOutLines() {
  sayLeftOutBefore(nowSeconds());
}

void LogManager::sayLeftOutBefore(int64_t now) {
  // TakeLeftOut clears the count it returns, so the sweeper and Flush cannot both announce the
  // same lines.
  if (auto v = attackBudget_.TakeLeftOut(now); v.leftOut > 0) {
    sayLeftOut("attack", *AttackLogger(), v, attackBudget_.Limit());
  }
  if (auto v = suspectBudget_.TakeLeftOut(now); v.leftOut > 0) {
    sayLeftOut("suspect", *SuspectLogger(), v, suspectBudget_.Limit());
  }
}

void LogManager::SetClock(std::function<int64_t()> seconds) {
  std::lock_guard<std::mutex> lock(clockMu_);
  clock_ = std::move(seconds);
  // The flag spares nowSeconds the mutex while the system clock is in use; an empty function
  // brings that clock back.
  hasClock_ = static_cast<bool>(clock_);
}

int64_t LogManager::nowSeconds() const {
  if (hasClock_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(clockMu_);
    // Tested again under the lock, since the clock may have been removed after the flag was read.
    // It runs with clockMu_ held, so it must not call back into SetClock or nowSeconds.
    if (clock_) return clock_();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LogManager::startSweeper() {
  // Every line left out comes here: once started, no lock.
  if (sweeperStarted_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(sweepMu_);
  // Several threads can get past the flag together; under the lock one of them starts the thread,
  // and none does once destruction has begun.
  if (sweeper_.joinable() || sweepStop_) return;
  sweeperStarted_.store(true, std::memory_order_release);
  sweeper_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(sweepMu_);
    // wait_for returns the predicate's value: false after a second without a stop, which runs
    // another sweep, and true once the stop is set.
    while (!sweepWake_.wait_for(lock, std::chrono::seconds(1), [&] { return sweepStop_; })) {
      // Released while writing, so that slow output does not hold up startSweeper or the
      // destructor.
      lock.unlock();
      SayLeftOutLines();
      lock.lock();
    }
  });
}

void LogManager::Reopen() {
  // Shared with SetJSONFiles and Discard, so a channel's file name and the by-name flags do not
  // change during a reopen.
  std::lock_guard<std::mutex> lock(reopenMu_);
  if (generalByName_) {
    auto sink = OpenFileSink("default.log");
    // The logger stays: its queue, and so the order of its lines, with it.
    General()->SetOutput(sink ? std::move(sink) : Logger::StdoutOnly());
  }
  if (attackByName_) reopenReport(attack_, "attacks.log");
  if (suspectByName_) reopenReport(suspect_, "suspicious.log");
  setJSONFile(attackJSON_, attackJSON_.file, true);
  setJSONFile(accessJSON_, accessJSON_.file, true);
}

std::shared_ptr<Logger> LogManager::AttackJSON() const {
  // The flag makes a channel that is off cheap to ask. It can be switched off before the load
  // below, so callers must check the result for null in either case.
  if (!attackJSON_.on.load(std::memory_order_acquire)) return nullptr;
  return attackJSON_.logger.load();
}

std::shared_ptr<Logger> LogManager::AccessJSON() const {
  if (!accessJSON_.on.load(std::memory_order_acquire)) return nullptr;
  return accessJSON_.logger.load();
}

void LogManager::SetJSONFiles(const std::string& attackFile, const std::string& accessFile) {
  std::lock_guard<std::mutex> lock(reopenMu_);
  setJSONFile(attackJSON_, attackFile, false);
  setJSONFile(accessJSON_, accessFile, false);
}

void LogManager::setJSONFile(JSONChannel& ch, const std::string& file, bool reopen) {
  // An unchanged name does nothing unless a reopen is asked for.
  if (file == ch.file && !reopen) return;
  auto current = ch.logger.load();
  if (file.empty()) {
    ch.on.store(false, std::memory_order_release);
    ch.logger.store(nullptr);
    // Reopen passes ch.file itself as file, so clearing one empties the other; file must not be
    // read after this.
    ch.file.clear();
    // Flushed after the slot is emptied, so that lines already queued still reach the old file.
    if (current) current->Flush();
    return;
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    Printf("ERR: cannot open the JSON log file {}: {}", file, std::strerror(errno));
    if (current && file == ch.file) return;  // a failed reopen: the old file goes on
    // A new name that cannot be opened turns the channel off, even if the previous file was
    // working. The name is forgotten too, so setting it again makes another attempt.
    ch.on.store(false, std::memory_order_release);
    ch.logger.store(nullptr);
    ch.file.clear();
    if (current) current->Flush();
    return;
  }
  std::shared_ptr<void> closer(nullptr, [fd](void*) { ::close(fd); });
  LogSink sink = [closer, fd](std::string_view line) { return platform::WriteAll(fd, line); };
  if (current && file == ch.file) {
    // A reopen: the logger stays, and with it the order of its lines.
    current->SetOutput(std::move(sink));
    return;
  }
  auto logger = std::make_shared<Logger>(std::move(sink), "", 0);
  // The note is a JSON object as well, with its own time, so a reader can parse the file line by
  // line.
  logger->SetLeftOutNote([](uint64_t n) {
    return fmt::format("{{\"time\":\"{}\",\"note\":\"log lines left out: the log output fell "
                       "behind\",\"left_out\":{}}}",
                       RFC3339(std::chrono::system_clock::now()), n);
  });
  ch.logger.store(std::move(logger));
  ch.file = file;
  // Set after the logger is stored: a thread that sees the flag on also sees the new logger.
  ch.on.store(true, std::memory_order_release);
  if (current) current->Flush();
}

void LogManager::reopenReport(platform::Snapshot<Logger>& slot, const char* name) {
  auto current = slot.load();
  auto general = General();
  const bool fallingBack = current == general;
  auto sink = OpenFileSink(name);
  if (sink) {
    // The slot holds the general logger itself, and changing its output would redirect the general
    // channel too, so the channel gets a logger of its own.
    if (fallingBack) {
      slot.store(std::make_shared<Logger>(std::move(sink), "", Logger::kStdFlags));
    } else {
      current->SetOutput(std::move(sink));
    }
    return;
  }
  // The file still cannot be opened, so the channel goes on sharing the general logger.
  if (fallingBack) return;
  // The channel's own logger goes: what it still holds is written to the
  // old file first (and a line given to it after the switch, by a thread
  // that loaded it before, when its last user lets it go).
  slot.store(general);
  current->Flush();
}

void LogManager::Discard() {
  {
    std::lock_guard<std::mutex> lock(reopenMu_);
    // Otherwise a later Reopen would open the files again and undo the discard. The JSON channels
    // are not touched.
    generalByName_ = attackByName_ = suspectByName_ = false;
  }
  auto sink = std::make_shared<Logger>(Logger::Discard(), "", Logger::kStdFlags);
  general_.store(sink);
  attack_.store(sink);
  suspect_.store(sink);
}

void LogManager::Flush() {
  // Before the process ends: the lines left out in the running second too.
  sayLeftOutBefore(std::numeric_limits<int64_t>::max());
  General()->Flush();
  AttackLogger()->Flush();
  SuspectLogger()->Flush();
  if (auto json = AttackJSON()) json->Flush();
  if (auto json = AccessJSON()) json->Flush();
}

void LogManager::Fatal(std::string_view text) {
  Print(text);
  // std::exit does not destroy the instance that Log() hands out, so queued lines must be written
  // before it.
  Flush();
  std::exit(1);
}

void LogManager::Panic(std::string_view text) {
  // No flush here, unlike Fatal: the exception may be caught and the process go on.
  Print(text);
  throw std::runtime_error(std::string(text));
}

namespace {
std::atomic<bool> consoleOnly{false};
}  // namespace

// Takes effect only before the first call of Log(), which makes its choice once.
void UseConsoleOnlyLogs() { consoleOnly.store(true); }

LogManager& Log() {
  static LogManager* instance = [] {
    // The manager is released and never deleted, so destructors of static objects can still log
    // while the process exits.
    if (!consoleOnly.load()) return LogManager::DefaultLogManager().release();
    auto console = std::make_shared<Logger>(Logger::StdoutOnly(), "", Logger::kStdFlags);
    // Since all three loggers are given, none counts as opened by name, and Reopen creates no text
    // log files.
    return LogManager::NewLogManager(console, console, console).release();
  }();
  return *instance;
}

}  // namespace zolt
