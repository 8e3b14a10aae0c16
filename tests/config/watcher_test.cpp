#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/watcher.h"
#include "support/file_time.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using testing::WriteWithTime;

struct Fixture {
  TempDir dir;
  LogCapture log;
  std::shared_ptr<SharedConfig> shared;
  int reloads = 0;
  std::unique_ptr<ConfigWatcher> watcher;

  explicit Fixture(const std::string& text) {
    WriteWithTime(text, -10);
    auto first = Configuration::NewConfiguration("zolt.yml");
    first->certs->setLocalCertDomains({"kept.example"});
    shared = std::make_shared<SharedConfig>(first);
    watcher = std::make_unique<ConfigWatcher>(shared, [this](const Configuration&) { ++reloads; });
  }
};

TEST(ConfigWatcher, NewerFileIsReloadedAndPublished) {
  Fixture f("URLLength: 10\nCSRFSecret: on\n");
  auto before = f.shared->Load();
  EXPECT_FALSE(f.watcher->Tick());  // older than the watcher's start

  WriteWithTime("URLLength: 20\nCSRFSecret: on\nMethods: [PUT]\n", 5);
  EXPECT_TRUE(f.watcher->Tick());
  auto after = f.shared->Load();
  EXPECT_NE(after, before);
  EXPECT_EQ(after->URLLength, 20);
  EXPECT_EQ(after->Methods, std::vector<std::string>{"PUT"});
  EXPECT_EQ(after->HeaderSizeMB, 1);  // defaults applied again
  EXPECT_EQ(after->CSRFSecret.size(), 32u);
  EXPECT_NE(after->CSRFSecret, before->CSRFSecret);
  EXPECT_EQ(after->certs, before->certs);
  EXPECT_EQ(after->certs->localCertDomains(), std::vector<std::string>{"kept.example"});
  EXPECT_EQ(f.log.Count("-- Config file [ " + f.dir.path() + "/zolt.yml ] changed"), 1);
  EXPECT_EQ(f.reloads, 1);
  // The record a request already holds is untouched.
  EXPECT_EQ(before->URLLength, 10);

  // Same modification time: nothing to do. Touching alone reloads.
  EXPECT_FALSE(f.watcher->Tick());
  WriteWithTime("URLLength: 20\nCSRFSecret: on\nMethods: [PUT]\n", 6);
  EXPECT_TRUE(f.watcher->Tick());
  EXPECT_EQ(f.reloads, 2);
}

// A reload shows the whole file in its report; what of it waits for a
// restart is said below it, and only what changed.
TEST(ConfigWatcher, ReloadSaysWhichChangesWaitForARestart) {
  const std::string base =
      "Routes:\n  127.0.0.1:1->127.0.0.1:2: a.example\n  127.0.0.1:3->127.0.0.1:2: b.example\n"
      "URLLength: 10\n";
  struct Case {
    std::string name, added;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"a live setting", "URLLength: 20\nMethods: [PUT]\n", {}},
      {"a new host", "  127.0.0.1:1->127.0.0.1:4: new.example\n", {"NOTE: Routes changed"}},
      {"certificates", "Certs:\n  a.example: a.crt, a.key\n", {"NOTE: Certs changed"}},
      {"the header limit", "HeaderSizeMB: 4\n", {"NOTE: HeaderSizeMB changed"}},
      {"CSRF switched on", "CSRFSecret: on\n", {"NOTE: CSRFSecret changed"}},
      {"the CSRF field", "CSRFField: f\n", {"NOTE: CSRFField changed"}},
      {"AutoCert", "AutoCert: false\n", {"NOTE: AutoCert changed"}},
      {"the thread count", "IoThreads: 1\n", {"NOTE: IoThreads changed"}},
  };
  for (const auto& c : cases) {
    Fixture f(base);
    // The added lines go where they belong: route lines under Routes.
    std::string text = c.added.rfind("  ", 0) == 0
                           ? "Routes:\n" + c.added + base.substr(std::string("Routes:\n").size())
                           : base + c.added;
    WriteWithTime(text, 5);
    ASSERT_TRUE(f.watcher->Tick()) << c.name;
    EXPECT_EQ(f.log.Count("NOTE: "), static_cast<int>(c.said.size())) << c.name;
    for (const auto& line : c.said) {
      EXPECT_EQ(f.log.Count(line), 1) << c.name << ": " << line;
      EXPECT_EQ(f.log.Count("takes effect at the next restart"), 1) << c.name;
    }
  }
}

TEST(ConfigWatcher, BrokenFileIsRetriedUntilItLoads) {
  Fixture f("URLLength: 10\n");
  auto before = f.shared->Load();
  WriteWithTime("URLLength: [\n", 5);
  EXPECT_FALSE(f.watcher->Tick());
  EXPECT_FALSE(f.watcher->Tick());
  EXPECT_EQ(f.shared->Load(), before);
  EXPECT_EQ(f.log.Count("ERR: CONFIG: "), 2);

  ASSERT_EQ(std::remove("zolt.yml"), 0);
  EXPECT_FALSE(f.watcher->Tick());  // a missing file is skipped silently
  EXPECT_EQ(f.log.Count("ERR: CONFIG: "), 2);

  WriteWithTime("URLLength: 30\n", 7);
  EXPECT_TRUE(f.watcher->Tick());
  EXPECT_EQ(f.shared->Load()->URLLength, 30);
  EXPECT_EQ(f.reloads, 1);
}

// A file written in place is empty for a moment; a tick that reads it then
// must not replace the record in force by one made of defaults alone.
TEST(ConfigWatcher, FileWithoutSettingsKeepsTheRecord) {
  Fixture f("URLLength: 10\nMethods: [GET, PUT]\n");
  auto before = f.shared->Load();
  const char* texts[] = {"", "\n  \n", "# being rewritten\n", "---\n"};
  int offset = 5;
  for (const char* text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    WriteWithTime(text, offset++);
    EXPECT_FALSE(f.watcher->Tick());
    EXPECT_EQ(f.shared->Load().get(), before.get());
  }
  EXPECT_EQ(f.log.Count("ERR: CONFIG: empty configuration file"), 4);
  EXPECT_EQ(f.reloads, 0);

  WriteWithTime("URLLength: 30\n", offset);
  EXPECT_TRUE(f.watcher->Tick());
  EXPECT_EQ(f.shared->Load()->URLLength, 30);
}

TEST(ConfigWatcher, TaskTicksOnItsOwn) {
  TempDir dir;
  LogCapture log;
  WriteWithTime("URLLength: 10\n", -10);
  auto shared = std::make_shared<SharedConfig>(Configuration::NewConfiguration("zolt.yml"));
  std::atomic<int> reloads{0};
  ConfigWatcher w(
      shared, [&](const Configuration&) { ++reloads; }, 20ms);
  w.Start();
  WriteWithTime("URLLength: 11\n", 5);
  for (int i = 0; i < 3000 && reloads == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reloads.load(), 1);
  EXPECT_EQ(shared->Load()->URLLength, 11);
}

// A reload asked for loads the file although its time has not moved (an
// editor that keeps the time, a file restored from a backup), and, as a
// tick does, keeps the record in force when the file is broken or gone.
TEST(ConfigWatcher, ForcedTickIgnoresTheTime) {
  Fixture f("URLLength: 10\n");
  // Older than the watcher's start: an ordinary tick leaves it.
  WriteWithTime("URLLength: 40\n", -5);
  EXPECT_FALSE(f.watcher->Tick());
  EXPECT_TRUE(f.watcher->Tick(true));
  EXPECT_EQ(f.shared->Load()->URLLength, 40);
  EXPECT_EQ(f.log.Count("-- Config file [ " + f.dir.path() + "/zolt.yml ] changed"), 1);
  EXPECT_EQ(f.reloads, 1);

  auto before = f.shared->Load();
  WriteWithTime("URLLength: [\n", -5);
  EXPECT_FALSE(f.watcher->Tick(true));
  EXPECT_EQ(f.log.Count("ERR: CONFIG: "), 1);
  ASSERT_EQ(std::remove("zolt.yml"), 0);
  EXPECT_FALSE(f.watcher->Tick(true));
  EXPECT_EQ(f.log.Count("ERR: CONFIG: "), 2);
  EXPECT_EQ(f.shared->Load(), before);
  EXPECT_EQ(f.reloads, 1);
}

TEST(ConfigWatcher, ReloadNowWakesTheTask) {
  TempDir dir;
  LogCapture log;
  WriteWithTime("URLLength: 10\n", -10);
  auto shared = std::make_shared<SharedConfig>(Configuration::NewConfiguration("zolt.yml"));
  std::atomic<int> reloads{0};
  // A tick far longer than the test: only the wake-up can reload.
  ConfigWatcher w(
      shared, [&](const Configuration&) { ++reloads; }, 1h);
  w.Start();
  WriteWithTime("URLLength: 12\n", -10);
  w.ReloadNow();
  for (int i = 0; i < 3000 && reloads == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reloads.load(), 1);
  EXPECT_EQ(shared->Load()->URLLength, 12);
  // Asking twice before the task gets to it is one reload or two, never an
  // overlap; either way the task goes on and stops.
  w.ReloadNow();
  w.ReloadNow();
  for (int i = 0; i < 3000 && reloads < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(reloads.load(), 2);
  w.Stop();
}

}  // namespace
}  // namespace zolt
