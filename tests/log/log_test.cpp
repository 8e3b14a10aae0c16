/*
 * Drives the logger and its manager through real files, a redirected standard output and sinks
 * that record or block, then compares what was written. Lines pass from a caller through a
 * logger's queue to its sink, either on a calling thread (Output) or on the logger's own thread
 * (OutputLater), and the tests pin down order, batching, bounds and reopening. Tests with files
 * share a pattern: temporary directory first, then the stdout redirection, then the manager, with
 * the files read after a Flush or after the manager is gone. The colour switch and standard output
 * belong to the whole process, so tests set them explicitly.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "log/log_manager.h"
#include "log/log_text.h"
#include "platform/color.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace zolt {
namespace {

using testing::TempDir;

// A failed read gives a marker instead of an empty string, so a missing file cannot pass for an
// empty one.
std::string Slurp(const std::string& name) {
  auto r = platform::ReadFile(name, 1 << 24);
  return r ? *r : std::string("<missing>");
}

// Sends standard output to a file while alive.
class StdoutToFile {
 public:
  // Declare this before the manager whose output it catches: locals are destroyed in reverse
  // order, so the manager is gone before the real standard output comes back.
  explicit StdoutToFile(const char* name) {
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// The header is 20 characters (10 for the date, a space, 8 for the time, a space), which is why
// other tests use substr(20). Group 1 is the text. The dot matches no newline, so a text of
// several lines does not match.
const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n$)");

TEST(Logger, LineFormatAndNewline) {
  std::vector<std::string> lines;
  Logger l([&](std::string_view s) { lines.emplace_back(s); return true; }, "", Logger::kStdFlags);
  l.Output(1, "hello");
  l.Output(1, "ends\n");
  l.Output(1, "two\nlines");
  l.Output(1, "");
  ASSERT_EQ(lines.size(), 4u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[1], "hello");
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
  EXPECT_EQ(m[1], "ends");
  // Only the end of the text gets a newline; one inside it is kept, and the second line has no
  // header of its own.
  EXPECT_EQ(lines[2].substr(20), "two\nlines\n");
  EXPECT_EQ(lines[3].size(), 21u);  // header and the added newline

  // The header is the local time of the write.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y/%m/%d", &tm);
  EXPECT_EQ(lines[0].substr(0, 10), date);
}

TEST(LogManager, ReportPrefixes) {
  std::vector<std::string> attack, suspect;
  auto a = std::make_shared<Logger>([&](std::string_view s) { attack.emplace_back(s); return true; },
                                    "", Logger::kStdFlags);
  auto s = std::make_shared<Logger>([&](std::string_view x) { suspect.emplace_back(x); return true; },
                                    "", Logger::kStdFlags);
  auto g = std::make_shared<Logger>(Logger::Discard(), "", Logger::kStdFlags);
  auto m = LogManager::NewLogManager(g, a, s);

  // The switch is read when a line is reported, not when the manager is built: the same manager
  // gives plain prefixes here and coloured ones after the switch is turned on.
  platform::color::SetEnabled(false);
  m->ReportAttack("T1");
  m->ReportSuspect("T2");
  m->ReportAttackf("{} {}", "x", 3);
  platform::color::SetEnabled(true);
  m->ReportAttack("T3");
  m->ReportSuspect("T4");
  platform::color::SetEnabled(false);

  ASSERT_EQ(attack.size(), 3u);
  // The attack prefix is padded to the eight characters of "suspect:" and then followed by a
  // space, so the texts of both channels line up.
  EXPECT_EQ(attack[0].substr(20), "attack:  T1\n");
  EXPECT_EQ(attack[1].substr(20), "attack:  x 3\n");
  EXPECT_EQ(attack[2].substr(20), "\x1b[31mattack: \x1b[0m T3\n");
  ASSERT_EQ(suspect.size(), 2u);
  EXPECT_EQ(suspect[0].substr(20), "suspect: T2\n");
  EXPECT_EQ(suspect[1].substr(20), "\x1b[33msuspect:\x1b[0m T4\n");
}

TEST(LogManager, FilesAppendAndGoToStdoutToo) {
  TempDir dir;
  platform::color::SetEnabled(false);
  // Content from before the manager opens the file must survive, which shows that the file is
  // opened for appending and not truncated.
  std::ofstream("default.log") << "old line\n";
  {
    StdoutToFile out("stdout.txt");
    auto m = LogManager::DefaultLogManager();
    m->Print("general");
    m->ReportAttack("bad");
    m->ReportSuspect("odd");
  }
  std::string def = Slurp("default.log");
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(def.rfind("old line\n", 0), 0u) << def;
  EXPECT_NE(def.find(" general\n"), std::string::npos);
  EXPECT_NE(Slurp("attacks.log").find(" attack:  bad\n"), std::string::npos);
  EXPECT_NE(Slurp("suspicious.log").find(" suspect: odd\n"), std::string::npos);
  std::string out = Slurp("stdout.txt");
  EXPECT_NE(out.find(" general\n"), std::string::npos);
  EXPECT_NE(out.find(" attack:  bad\n"), std::string::npos);
  EXPECT_NE(out.find(" suspect: odd\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat("attacks.log", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(LogManager, FallbacksWhenFilesCannotBeOpened) {
  platform::color::SetEnabled(false);
  {
    TempDir dir;
    // A directory under the log's name makes opening it for writing fail, whatever rights the test
    // runs with.
    ASSERT_EQ(::mkdir("attacks.log", 0755), 0);
    {
      StdoutToFile out("stdout.txt");
      auto m = LogManager::DefaultLogManager();
      m->ReportAttack("to general");
    }
    // Without a file of its own the attack channel goes through the general one, and so reaches
    // both default.log and standard output.
    EXPECT_NE(Slurp("default.log").find("attack:  to general"), std::string::npos);
    EXPECT_NE(Slurp("stdout.txt").find("attack:  to general"), std::string::npos);
  }
  {
    TempDir dir;
    ASSERT_EQ(::mkdir("default.log", 0755), 0);
    {
      StdoutToFile out("stdout.txt");
      auto m = LogManager::DefaultLogManager();
      m->Print("only stdout");
      m->ReportAttack("own file");
    }
    std::string out = Slurp("stdout.txt");
    // The general channel has no file left and keeps standard output alone; the attack channel
    // does not depend on it and still has its own file.
    EXPECT_NE(out.find("only stdout"), std::string::npos);
    EXPECT_NE(out.find("attack:  own file"), std::string::npos);
    EXPECT_NE(Slurp("attacks.log").find("attack:  own file"), std::string::npos);
  }
}

TEST(LogManager, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  platform::color::SetEnabled(false);
  {
    StdoutToFile out("stdout.txt");
    auto m = LogManager::DefaultLogManager();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&m, t] {
        std::string payload(200, static_cast<char>('a' + t));
        for (int i = 0; i < 200; ++i) m->Print(payload);
      });
    }
    for (auto& th : threads) th.join();
  }
  std::istringstream in(Slurp("default.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // 20 characters of header and 200 of payload; getline has removed the newline. A torn or
    // joined line would have another length.
    ASSERT_EQ(line.size(), 220u) << line;
    std::string body = line.substr(20);
    // Each thread writes a single repeated letter, so a second letter in a body means that two
    // lines were mixed.
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << line;
    ++n;
  }
  // 8 threads with 200 lines each.
  EXPECT_EQ(n, 1600);
}

// A sink that holds its first write until released, recording every write.
class HeldSink {
 public:
  LogSink Sink() {
    return [this](std::string_view s) {
      std::unique_lock<std::mutex> lock(mu_);
      writes_.emplace_back(s);
      // Wakes WaitForWrites, which can go on as soon as the wait below lets go of the mutex. The
      // write is recorded before the sink blocks, so a waiter knows the writing thread is inside
      // the sink.
      cv_.notify_all();
      // A second write also ends the wait. If a logger entered the sink twice at once, the test
      // would fail on the recorded writes instead of hanging.
      cv_.wait(lock, [&] { return released_ || writes_.size() > 1; });
      return true;
    };
  }
  void WaitForWrites(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return writes_.size() >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Gives a copy taken under the lock, so callers can look through it while writers go on.
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> writes_;
};

TEST(Logger, LinesGivenDuringAWriteAreQueuedInOrder) {
  HeldSink held;
  Logger l(held.Sink(), "", 0);
  std::thread first([&] { EXPECT_TRUE(l.Output(1, "one")); });
  // Needed before the next lines: without it "two" might reach the logger first and be the line
  // that is held.
  held.WaitForWrites(1);
  // The first thread is inside the sink: these return without waiting for it.
  EXPECT_TRUE(l.Output(1, "two"));
  EXPECT_TRUE(l.Output(1, "three\n"));
  held.Release();
  first.join();
  // The writing thread took the queued lines as one batch, in order.
  EXPECT_EQ(held.Writes(), (std::vector<std::string>{"one\n", "two\nthree\n"}));
  // With nobody writing, the caller writes the line itself, so it is in the sink when Output
  // returns and no Flush is needed.
  EXPECT_TRUE(l.Output(1, "four"));
  EXPECT_EQ(held.Writes().back(), "four\n");
}

TEST(Logger, AnEmptyLineWithoutHeaderIsANewlineEvenBehindQueuedLines) {
  HeldSink held;
  Logger l(held.Sink(), "", 0);
  std::thread first([&] { l.Output(1, "one"); });
  held.WaitForWrites(1);
  l.Output(1, "two");
  // A check on the end of the whole queue would find the newline of "two" and add none, and the
  // empty line would be lost. The newline must be decided for each line on its own.
  l.Output(1, "");  // queued behind a line that ends with a newline
  held.Release();
  first.join();
  l.Output(1, "");  // alone, with nothing to go in front of it
  EXPECT_EQ(held.Writes(), (std::vector<std::string>{"one\n", "two\n\n", "\n"}));
}

TEST(Logger, AStalledOutputHoldsWritersBackInsteadOfQueueingWithoutEnd) {
  HeldSink held;
  Logger l(held.Sink(), "", 0);
  std::thread first([&] { l.Output(1, "stuck"); });
  held.WaitForWrites(1);
  std::string big(Logger::kMaxQueued, 'x');
  // Returns although the sink is held, because the queue was empty. The line is as long as the
  // bound, so no room is left for the next one.
  l.Output(1, big);  // fills the queue
  std::atomic<bool> returned{false};
  std::thread late([&] {
    l.Output(1, "late");
    returned = true;
  });
  // Gives the late writer time to return if it is going to. It should be blocked inside Output
  // until the release.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned) << "a writer queued past the bound";
  held.Release();
  first.join();
  late.join();
  std::string all;
  for (auto& w : held.Writes()) all += w;
  // The blocked line is neither dropped nor moved ahead; it follows the big one once there is
  // room.
  EXPECT_EQ(all, "stuck\n" + big + "\nlate\n");
}

TEST(Logger, LinesForLaterAreWrittenByTheLoggersThreadInOrderWithTheOthers) {
  HeldSink held;
  Logger l(held.Sink(), "", 0);
  // Returns while the logger's own thread is held inside the sink with it.
  l.OutputLater("one");
  // Makes sure "one" has been taken as a write of its own, so that the three lines after it form a
  // single second batch.
  held.WaitForWrites(1);
  l.OutputLater("two");
  EXPECT_TRUE(l.Output(1, "three"));  // queued behind, in the order given
  l.OutputLater("four");
  held.Release();
  // The logger's own thread does the writing and there is no writer to join, so Flush is what
  // makes the result complete before it is read.
  l.Flush();
  EXPECT_EQ(held.Writes(), (std::vector<std::string>{"one\n", "two\nthree\nfour\n"}));
}

TEST(Logger, LinesForLaterAreWrittenBeforeTheLoggerGoes) {
  std::mutex mu;
  std::string all;
  {
    // There is no Flush here: the destructor at the end of the scope has to write what is queued.
    // The mutex and the string are declared outside because the sink uses them until then.
    Logger l(
        [&](std::string_view s) {
          std::lock_guard<std::mutex> lock(mu);
          all += s;
          return true;
        },
        "", 0);
    for (int i = 0; i < 100; ++i) l.OutputLater(std::to_string(i));
  }
  std::string want;
  for (int i = 0; i < 100; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(all, want);
}

TEST(Logger, LinesForLaterThatComeSteadilyAreWrittenInBatches) {
  std::mutex mu;
  std::string all;
  int writes = 0;
  Logger l(
      [&](std::string_view s) {
        std::lock_guard<std::mutex> lock(mu);
        all += s;
        ++writes;
        return true;
      },
      "", 0);
  // A line every few tens of microseconds, as a busy proxy gives them: a
  // logger's thread that woke for each would write each on its own.
  constexpr int kLines = 500;
  std::string want;
  for (int i = 0; i < kLines; ++i) {
    l.OutputLater(std::to_string(i));
    want += std::to_string(i) + "\n";
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  l.Flush();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(all, want);
  // Fewer than 50 writes for 500 lines means more than ten lines to a write on average.
  EXPECT_LT(writes, kLines / 10);
}

TEST(LogManager, LinesNowAndLaterFromManyThreadsKeepEachThreadsOrder) {
  TempDir dir;
  platform::color::SetEnabled(false);
  {
    StdoutToFile out("stdout.txt");
    auto m = LogManager::DefaultLogManager();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&m, t] {
        for (int i = 0; i < 300; ++i) {
          // Even numbers go through the direct path and odd ones through the later path, so each
          // thread switches path at every line and any overtaking between the two shows up.
          if (i % 2 == 0) {
            m->Printf("{} {}", t, i);
          } else {
            m->OutputLater(std::to_string(t) + " " + std::to_string(i));
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    // Each thread's last line, 299, is odd and goes to the later path, so it may still be queued
    // after the joins.
    m->Flush();
  }
  for (const std::string name : {"default.log", "stdout.txt"}) {
    std::istringstream in(Slurp(name));
    std::string line;
    // The next number expected from each thread. Threads may mix freely, but within one thread a
    // lost, repeated or swapped line breaks the count.
    std::vector<int> next(4, 0);
    int n = 0;
    while (std::getline(in, line)) {
      std::smatch m;
      // Puts back the newline that getline removed and kLine requires. It is a named string
      // because the match results point into it.
      const std::string text = line + "\n";
      ASSERT_TRUE(std::regex_match(text, m, kLine)) << line;
      int t = 0, i = 0;
      ASSERT_EQ(std::sscanf(m[1].str().c_str(), "%d %d", &t, &i), 2) << line;
      // Checked before t is used as an index into next.
      ASSERT_TRUE(t >= 0 && t < 4) << line;
      EXPECT_EQ(i, next[t]++) << name << ": " << line;
      ++n;
    }
    EXPECT_EQ(n, 1200) << name;
  }
}

// The lines of a log file without their date and time.
std::vector<std::string> Texts(const std::string& file) {
  std::vector<std::string> texts;
  std::istringstream in(Slurp(file));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    const std::string text = line + "\n";
    // A line without a proper header is kept and marked, so it spoils the comparison instead of
    // vanishing. A missing file gives one such line, so an empty result means that the file exists
    // and has no lines.
    texts.push_back(std::regex_match(text, m, kLine) ? m[1].str() : "<bad line> " + line);
  }
  return texts;
}

TEST(LogManager, ReopenFollowsARenameOfEveryFile) {
  TempDir dir;
  platform::color::SetEnabled(false);
  {
    StdoutToFile out("stdout.txt");
    auto m = LogManager::DefaultLogManager();
    m->Print("g1");
    m->ReportAttack("a1");
    m->ReportSuspect("s1");
    for (const char* name : {"default.log", "attacks.log", "suspicious.log"}) {
      // A rename does not affect an open descriptor: the loggers go on writing to the same file
      // under its new name until they reopen.
      std::rename(name, (std::string(name) + ".1").c_str());
    }
    // Until the reopen the renamed files take the lines.
    m->Print("g2");
    // May still be waiting in the queue when Reopen runs, so the checks below let it land in
    // either file.
    m->OutputLater("g3");
    m->Reopen();
    m->Print("g4");
    m->ReportAttack("a2");
    m->ReportSuspect("s2");
    m->Flush();
  }
  // A line still queued at the reopen goes to the file in force when its
  // turn comes: the old one or the new one, in its place either way.
  std::vector<std::string> old = Texts("default.log.1"), fresh = Texts("default.log");
  // These sizes must hold before begin() + 2 and back() are used below.
  ASSERT_GE(old.size(), 2u);
  ASSERT_GE(fresh.size(), 1u);
  EXPECT_EQ((std::vector<std::string>(old.begin(), old.begin() + 2)),
            (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(fresh.back(), "g4");
  // Joined together, both possible splits, g1 g2 g3 | g4 and g1 g2 | g3 g4, give the same list, so
  // one comparison covers loss, repetition and order.
  old.insert(old.end(), fresh.begin(), fresh.end());
  EXPECT_EQ(old, (std::vector<std::string>{"g1", "g2", "g3", "g4"}));
  EXPECT_EQ(Texts("attacks.log.1"), (std::vector<std::string>{"attack:  a1"}));
  EXPECT_EQ(Texts("attacks.log"), (std::vector<std::string>{"attack:  a2"}));
  EXPECT_EQ(Texts("suspicious.log.1"), (std::vector<std::string>{"suspect: s1"}));
  EXPECT_EQ(Texts("suspicious.log"), (std::vector<std::string>{"suspect: s2"}));
}

TEST(LogManager, ReopenFallsBackAndRecovers) {
  TempDir dir;
  platform::color::SetEnabled(false);
  {
    StdoutToFile out("stdout.txt");
    auto m = LogManager::DefaultLogManager();
    std::rename("attacks.log", "attacks.log.1");
    std::rename("default.log", "default.log.1");
    // Names that cannot be opened as files.
    ::mkdir("attacks.log", 0755);
    ::mkdir("default.log", 0755);
    // Neither name can be opened now. The general channel drops to standard output, and the attack
    // channel falls back to the general one, so it ends there too.
    m->Reopen();
    m->Print("general on stdout");
    m->ReportAttack("attack on general");
    m->Flush();
    // Once the names can be opened again, each channel has its own file
    // again.
    ::rmdir("attacks.log");
    ::rmdir("default.log");
    m->Reopen();
    m->Print("general back");
    m->ReportAttack("attack back");
    m->Flush();
  }
  EXPECT_EQ(Texts("stdout.txt"),
            (std::vector<std::string>{"general on stdout", "attack:  attack on general",
                                      "general back", "attack:  attack back"}));
  // Both files exist and are empty: after a failed reopen the loggers do not go on writing to the
  // old, renamed files.
  EXPECT_TRUE(Texts("default.log.1").empty());
  EXPECT_TRUE(Texts("attacks.log.1").empty());
  EXPECT_EQ(Texts("default.log"), (std::vector<std::string>{"general back"}));
  EXPECT_EQ(Texts("attacks.log"), (std::vector<std::string>{"attack:  attack back"}));
}

TEST(LogManager, ReopenUnderLoadKeepsEveryLineWholeAndInOrder) {
  TempDir dir;
  platform::color::SetEnabled(false);
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  constexpr int kRotations = 20;
  {
    StdoutToFile out("stdout.txt");
    auto m = LogManager::DefaultLogManager();
    std::atomic<bool> done{false};
    std::thread rotator([&] {
      // Stops early once the writers are done, so there may be fewer than 20 renamed files; the
      // reading part below asks which ones exist.
      for (int r = 1; r <= kRotations && !done; ++r) {
        // The rename comes before the reopen, so that Reopen finds the name free and starts a new
        // file there.
        std::rename("default.log", ("default.log." + std::to_string(r)).c_str());
        m->Reopen();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&m, t] {
        const std::string pad(100, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          std::string text = std::to_string(t) + " " + std::to_string(i) + " " + pad;
          if (i % 2 == 0) {
            m->Print(text);
          } else {
            m->OutputLater(text);
          }
        }
      });
    }
    for (auto& w : writers) w.join();
    done = true;
    // Joined before the Flush, so no reopen is going on while the last lines are written.
    rotator.join();
    m->Flush();
  }
  // The files in the order they were written: the renamed ones by their
  // number, then the last one.
  std::vector<std::string> files;
  for (int r = 1; r <= kRotations; ++r) {
    std::string name = "default.log." + std::to_string(r);
    if (platform::StatFile(name) != platform::FileState::Missing) files.push_back(name);
  }
  files.push_back("default.log");
  // Kept outside the loop over the files: a thread's numbers must run on from one file into the
  // next, so a line lost at a rotation is noticed.
  std::vector<int> next(kThreads, 0);
  for (const auto& file : files) {
    for (const auto& text : Texts(file)) {
      int t = -1, i = -1;
      // 127 characters and the terminating zero fill the buffer; the padding to be read has 100.
      char pad[128] = {};
      ASSERT_EQ(std::sscanf(text.c_str(), "%d %d %127s", &t, &i, pad), 3) << file << ": " << text;
      ASSERT_TRUE(t >= 0 && t < kThreads) << text;
      EXPECT_EQ(std::string(pad), std::string(100, static_cast<char>('a' + t))) << text;
      EXPECT_EQ(i, next[t]++) << file << ": " << text;
    }
  }
  // The check inside the loop sees a gap only when a later line follows it. This one catches lines
  // missing at the end.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

TEST(LogManager, DiscardTouchesNoFile) {
  TempDir dir;
  auto g = std::make_shared<Logger>(Logger::Discard(), "", Logger::kStdFlags);
  auto m = LogManager::NewLogManager(g, g, g);
  // One discarding logger stands for all three channels, so neither building the manager, nor
  // Discard, nor the writes may create default.log.
  m->Discard();
  m->Print("x");
  m->ReportAttack("y");
  EXPECT_EQ(platform::StatFile("default.log"), platform::FileState::Missing);
}

}  // namespace
}  // namespace zolt

namespace zolt {
namespace {

TEST(LogText, ControlBytesAreEscapedAndLongTextsCut) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  // The text with a zero byte is built with its length, 16, because a plain literal would end at
  // that byte.
  const Case cases[] = {
      {"plain text, ünïcode", 100, "plain text, ünïcode"},
      {"a\r\nb\tc", 100, "a\\r\\nb\\tc"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16), 100, "nul\\x00esc\\x1b[31mdel\\x7f"},
      {"back\\slash stays", 100, "back\\slash stays"},
      {std::string(30, 'x'), 30, std::string(30, 'x')},
      {std::string(31, 'x'), 30, std::string(16, 'x') + "... (31 bytes)"},
      // Never cut inside an escape or a UTF-8 sequence.
      {std::string(14, 'x') + "\n\n" + std::string(20, 'y'), 30,
       std::string(14, 'x') + "\\n... (36 bytes)"},
      {std::string(15, 'x') + "éééé" + std::string(20, 'y'), 32,
       std::string(15, 'x') + "é... (43 bytes)"},
  };
  for (const auto& c : cases) {
    // The note with the size is counted in the limit. For 31 bytes and a limit of 30, "... (31
    // bytes)" takes 14 and leaves 16 for text. In the last case 18 are left: 15 letters and one
    // two-byte é make 17, and a second é would not fit. The size given is that of the input before
    // escaping.
    EXPECT_EQ(ClipForLog(c.in, c.max), c.want) << c.in;
    EXPECT_LE(ClipForLog(c.in, c.max).size(), c.max) << c.in;
  }
}

// The attack and suspect channels of a manager on files in a temporary
// directory, with a clock the test turns.
struct ChannelsOnFiles {
  TempDir dir;
  StdoutToFile out{"stdout.txt"};
  std::unique_ptr<LogManager> m;
  std::atomic<int64_t> now{1000};
  ChannelsOnFiles() {
    platform::color::SetEnabled(false);
    m = LogManager::DefaultLogManager();
    // The clock holds a pointer to this object and gives whole seconds, which a test moves by
    // assigning to now.
    m->SetClock([this] { return now.load(); });
  }
  std::vector<std::string> Lines(const char* file) {
    // Writes what is queued, and also the count of lines left out in the running second, so
    // calling Lines can add a NOTE to the file.
    m->Flush();
    std::vector<std::string> lines;
    std::istringstream in(Slurp(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
    return lines;
  }
};

TEST(LogManager, NothingInAReportedTextStartsALine) {
  ChannelsOnFiles f;
  // The part after the line break imitates a complete log line. It must stay inside the one line
  // that reports it, with the break shown as an escape.
  const std::string forged = "x\r\n2026/12/15 00:00:00 attack:  6.6.6.6 -- FORGED LINE";
  f.m->ReportAttack(forged);
  f.m->ReportSuspect("y\n2026/12/15 00:00:00 suspect: FORGED\rZ\n");
  EXPECT_EQ(f.Lines("attacks.log"),
            (std::vector<std::string>{
                "attack:  x\\r\\n2026/12/15 00:00:00 attack:  6.6.6.6 -- FORGED LINE"}));
  // A final newline is the line's own end, as some formats keep one.
  EXPECT_EQ(f.Lines("suspicious.log"),
            (std::vector<std::string>{"suspect: y\\n2026/12/15 00:00:00 suspect: FORGED\\rZ"}));
  // The channel's own colour codes pass.
  platform::color::SetEnabled(true);
  f.m->ReportAttack(platform::color::Red("red"));
  platform::color::SetEnabled(false);
  // Looks for the escaped form, a backslash followed by x1b, which would mean that the colour code
  // had been treated as foreign text.
  EXPECT_EQ(f.Lines("attacks.log").back().find("\\x1b"), std::string::npos);
}

TEST(LogManager, ReportLinesOverTheRateAreCountedAndSaidOnce) {
  ChannelsOnFiles f;
  f.m->SetReportLinesPerSecond(3);
  // At second 1000 three lines pass and seven are only counted. The first line of a later second
  // brings the note out ahead of itself.
  for (int i = 0; i < 10; ++i) f.m->ReportAttack("a" + std::to_string(i));
  f.m->ReportSuspect("s0");  // a budget of its own
  f.now = 1001;
  for (int i = 10; i < 15; ++i) f.m->ReportAttack("a" + std::to_string(i));
  f.now = 1003;
  // Of a10 to a14 three passed and two were counted. The note names second 1001, in which they
  // were left out, not 1003, in which it is written.
  f.m->SayLeftOutLines();  // the last second's count does not wait for a line
  f.m->SayLeftOutLines();  // and is said once
  // Gives the second in local time, as the note does, so the expected text fits whatever time zone
  // the test runs in.
  auto at = [](int64_t second) {
    std::time_t t = second;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return std::string(buf);
  };
  EXPECT_EQ(f.Lines("attacks.log"),
            (std::vector<std::string>{"attack:  a0", "attack:  a1", "attack:  a2",
                                      "NOTE: 7 attack lines of " + at(1000) +
                                          " left out: over 3 a second (ReportLinesPerSecond)",
                                      "attack:  a10", "attack:  a11", "attack:  a12",
                                      "NOTE: 2 attack lines of " + at(1001) +
                                          " left out: over 3 a second (ReportLinesPerSecond)"}));
  EXPECT_EQ(f.Lines("suspicious.log"), (std::vector<std::string>{"suspect: s0"}));

  // Without a limit, and below it, every line is written.
  f.m->SetReportLinesPerSecond(-1);
  for (int i = 0; i < 500; ++i) f.m->ReportAttack("b");
  f.now = 1004;
  f.m->SayLeftOutLines();
  // The 8 are the six attack lines and two notes from before; all 500 new lines follow, with no
  // further note.
  EXPECT_EQ(f.Lines("attacks.log").size(), 8u + 500u);

  // Before the process ends, the running second's count is said too.
  f.m->SetReportLinesPerSecond(1);
  for (int i = 0; i < 3; ++i) f.m->ReportAttack("c");
  // One line passed and two were counted at 1004. The clock has not moved; the Flush inside Lines
  // is what brings the note out.
  EXPECT_EQ(f.Lines("attacks.log").back(), "NOTE: 2 attack lines of " + at(1004) +
                                               " left out: over 1 a second (ReportLinesPerSecond)");
}

TEST(Logger, LinesForLaterPastTheBoundAreLeftOutAndSaidWhereTheyWouldHaveBeen) {
  HeldSink held;
  Logger l(held.Sink(), "", 0);
  std::thread first([&] { l.Output(1, "stuck"); });
  held.WaitForWrites(1);
  std::string big(Logger::kMaxQueued, 'x');
  EXPECT_TRUE(l.OutputLater(big));  // fills the queue
  // The output is stuck: these return at once, left out.
  EXPECT_FALSE(l.OutputLater("lost 1"));
  EXPECT_FALSE(l.OutputLater("lost 2"));
  EXPECT_EQ(l.LeftOutLines(), 2u);
  held.Release();
  first.join();
  // Empties the queue, so that "after" finds room and is not left out as well.
  l.Flush();
  EXPECT_TRUE(l.OutputLater("after"));
  l.Flush();
  std::string all;
  for (auto& w : held.Writes()) all += w;
  // Both lost lines share one note, placed between the last line accepted before them and the next
  // one after.
  EXPECT_EQ(all,
            "stuck\n" + big + "\nNOTE: 2 log lines left out: the log output fell behind\nafter\n");
}

TEST(Logger, TheLeftOutNoteCanTakeTheFormatOfItsFile) {
  HeldSink held;
  Logger l(held.Sink(), "", 0);
  // The function gets the number of lines left out and returns the note without a newline, which
  // the logger adds. In a file of JSON lines, the default text would be a line no JSON reader
  // accepts.
  l.SetLeftOutNote([](uint64_t n) { return "{\"left_out\":" + std::to_string(n) + "}"; });
  std::thread first([&] { l.Output(1, "stuck"); });
  held.WaitForWrites(1);
  std::string big(Logger::kMaxQueued, 'x');
  EXPECT_TRUE(l.OutputLater(big));
  EXPECT_FALSE(l.OutputLater("lost"));
  held.Release();
  first.join();
  l.Flush();
  std::string all;
  for (auto& w : held.Writes()) all += w;
  EXPECT_EQ(all, "stuck\n" + big + "\n{\"left_out\":1}\n");
}

// The JSON files: opened by name, kept while named, reopened after a
// rename, closed when no longer named; one that cannot be opened is said.
TEST(LogManager, JSONFilesFollowTheirNames) {
  TempDir dir;
  std::vector<std::string> general;
  // Serves as all three channels and records what they write, so that the error about an unusable
  // file can be checked at the end.
  auto g = std::make_shared<Logger>(
      [&](std::string_view s) { general.emplace_back(s); return true; }, "", 0);
  auto m = LogManager::NewLogManager(g, g, g);
  EXPECT_EQ(m->AttackJSON(), nullptr);
  EXPECT_EQ(m->AccessJSON(), nullptr);

  m->SetJSONFiles("attacks.json", "access.json");
  auto attack = m->AttackJSON();
  ASSERT_NE(attack, nullptr);
  ASSERT_NE(m->AccessJSON(), nullptr);
  attack->OutputLater("{\"n\":1}");
  m->AccessJSON()->OutputLater("{\"a\":1}");
  m->Flush();
  // No date, no prefix, nothing else.
  EXPECT_EQ(Slurp("attacks.json"), "{\"n\":1}\n");
  EXPECT_EQ(Slurp("access.json"), "{\"a\":1}\n");

  // The same names again keep the loggers.
  m->SetJSONFiles("attacks.json", "access.json");
  EXPECT_EQ(m->AttackJSON(), attack);

  ASSERT_EQ(std::rename("attacks.json", "attacks.json.1"), 0);
  m->Reopen();
  // Only the file behind the logger changes. A new logger would have a queue of its own, and lines
  // given to the old one could fall out of order.
  EXPECT_EQ(m->AttackJSON(), attack);  // the logger stays, with its order
  m->AttackJSON()->OutputLater("{\"n\":2}");
  m->Flush();
  EXPECT_EQ(Slurp("attacks.json.1"), "{\"n\":1}\n");
  EXPECT_EQ(Slurp("attacks.json"), "{\"n\":2}\n");

  // Another name, then none.
  m->SetJSONFiles("other.json", "");
  EXPECT_EQ(m->AccessJSON(), nullptr);
  ASSERT_NE(m->AttackJSON(), nullptr);
  m->AttackJSON()->OutputLater("{\"n\":3}");
  m->Flush();
  EXPECT_EQ(Slurp("other.json"), "{\"n\":3}\n");
  // The earlier file got nothing more after the change of name.
  EXPECT_EQ(Slurp("attacks.json"), "{\"n\":2}\n");

  ASSERT_EQ(::mkdir("a-directory", 0755), 0);
  m->SetJSONFiles("a-directory", "");
  // A file that cannot be opened leaves no logger, so code that writes JSON lines must test the
  // pointer first.
  EXPECT_EQ(m->AttackJSON(), nullptr);
  // The error is expected in the general log as soon as SetJSONFiles returns, without a Flush. The
  // check also guards back() below.
  ASSERT_FALSE(general.empty());
  EXPECT_NE(general.back().find("ERR: cannot open the JSON log file a-directory"),
            std::string::npos)
      << general.back();
}

}  // namespace
}  // namespace zolt

namespace zolt {
namespace {

// Standard output on a pipe, as under a service manager's journal: a write
// longer than the pipe's atomic size may be split, and the channels write
// to it from their own threads.
TEST(LogManager, ChannelsNeverTearEachOthersLinesOnStandardOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps the real standard output. Once the pipe's own write descriptor is closed below, standard
  // output is the pipe's only write end.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  std::string got;
  // Must run while the lines are written: the pipe holds far less than the 4 MB written here, and
  // without a reader the writers would block for good.
  std::thread reader([&] {
    char buf[1024];  // small reads keep the pipe full and the writers waiting
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  {
    auto general = std::make_shared<Logger>(Logger::StdoutOnly(), "", 0);
    auto attack = std::make_shared<Logger>(Logger::StdoutOnly(), "", 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const std::string line(20000, static_cast<char>('a' + t));
        // Odd threads use one logger and even ones the other. A lock inside each logger would not
        // keep them apart, so writes to standard output must be serialized across loggers.
        for (int i = 0; i < 50; ++i) (t % 2 ? attack : general)->Output(1, line);
      });
    }
    for (auto& th : threads) th.join();
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // Ends only because putting standard output back closed the last write end, so the read returns
  // 0. Joining before that would hang.
  reader.join();
  ::close(fds[0]);
  std::istringstream in(got);
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    ASSERT_EQ(line.size(), 20000u) << "line " << n;
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "line " << n;
  }
  // 4 threads with 50 lines each.
  EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace zolt
