// Reloads while request threads read the record: a program of its own so
// that it also runs under ThreadSanitizer (the rest of the configuration
// tests merge the sample catalogue again and again, which takes minutes
// there).
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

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

// Fifty reloads; ZOLT_TEST_RELOADS lowers the number for slow builds (a
// race shows under ThreadSanitizer at the first reload that has one).
int Reloads() {
  const char* n = std::getenv("ZOLT_TEST_RELOADS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 50;
}

TEST(ConfigWatcher, ReloadsUnderConcurrentReaders) {
  TempDir dir;
  LogCapture log;
  auto text = [](int k) {
    return "URLLength: " + std::to_string(k) + "\nMethods: [M" + std::to_string(k) +
           "]\nRoutes: {'80->:" + std::to_string(8000 + k) + "': a.example}\n";
  };
  WriteWithTime(text(1), -10);
  auto shared = std::make_shared<SharedConfig>(Configuration::NewConfiguration("zolt.yml"));
  ConfigWatcher w(shared, nullptr, 10ms);
  w.Start();

  // Readers take the record once per "request" and check that it is whole:
  // the values written together, the defaults applied, the routes built.
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, broken{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto c = shared->Load();
        std::string k = std::to_string(c->URLLength);
        bool whole =
            c->Methods == std::vector<std::string>{"M" + k} && c->HeaderSizeMB == 1 && c->Routes &&
            c->Routes->frontAddrs.contains(":80") &&
            c->Routes->frontAddrs.get(":80")->contains(":" + std::to_string(8000 + c->URLLength));
        if (!whole) ++broken;
        ++reads;
        std::this_thread::sleep_for(50us);  // leave the cores to the reloads
      }
    });
  }
  const int last = 1 + Reloads();
  for (int k = 2; k <= last; ++k) {
    WriteWithTime(text(k), k);
    // Up to a minute per reload: each one merges the whole sample catalogue,
    // which is slow in instrumented builds.
    for (int i = 0; i < 12000 && shared->Load()->URLLength != k; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(shared->Load()->URLLength, k);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(reads.load(), 10L * (last - 1));
  EXPECT_EQ(log.Count("ERR: CONFIG"), 0);
}

}  // namespace
}  // namespace zolt
