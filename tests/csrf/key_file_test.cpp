/*
 * Checks how the CSRF key file is read and created, on real files in a temporary directory that is
 * fresh for each test or round. LoadKeyFile reads an existing key and creates one only when its
 * second argument is true, while CreateKeyFile refuses a file that exists. The log is captured as
 * well, because the number of creation messages shows how many callers really wrote a key.
 */
#include "csrf/key_file.h"

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace zolt::csrf {
namespace {

using testing::LogCapture;
using testing::TempDir;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(CSRFKeyFile, ReadingAMissingFileWritesNothing) {
  TempDir dir;
  LogCapture log;
  auto key = LoadKeyFile("csrf.key", false);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "open csrf.key: No such file or directory");
  EXPECT_FALSE(Exists("csrf.key"));
  EXPECT_FALSE(ReadKeyFile("csrf.key"));
  EXPECT_FALSE(Exists("csrf.key"));
}

TEST(CSRFKeyFile, CreatedOnceThenRead) {
  TempDir dir;
  LogCapture log;
  auto created = LoadKeyFile("csrf.key", true);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->size(), kCreatedKeyChars);
  EXPECT_EQ(log.Count("CSRF key file created: csrf.key"), 1);
  auto again = LoadKeyFile("csrf.key", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);
  EXPECT_EQ(ReadKeyFile("csrf.key").value_or(""), *created);
  // An existing file is never overwritten by a creation.
  auto second = CreateKeyFile("csrf.key");
  // Creation is exclusive: it fails on an existing file, so a key already in use by another
  // instance survives.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "create csrf.key: File exists");
  EXPECT_EQ(ReadKeyFile("csrf.key").value_or(""), *created);
  EXPECT_EQ(log.Count("CSRF key file created"), 1);
}

// Instances that start together on a missing file end up with one key:
// the losers of the creation read the winner's.
TEST(CSRFKeyFile, ConcurrentStartsAgreeOnOneKey) {
  constexpr int kRounds = 20, kStarters = 6;
  for (int round = 0; round < kRounds; ++round) {
    TempDir dir;
    LogCapture log;
    // All slots exist before the threads start, so each starter assigns its own element and the
    // vector never reallocates under them.
    std::vector<platform::Result<std::string>> keys(kStarters);
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; ++i) {
      starters.emplace_back([&keys, i] { keys[i] = LoadKeyFile("csrf.key", true); });
    }
    // The results may be read only after every thread has been joined.
    for (auto& t : starters) t.join();
    for (const auto& k : keys) {
      ASSERT_TRUE(k) << k.error().message();
      EXPECT_EQ(*k, *keys[0]) << round;
    }
    EXPECT_EQ(log.Count("CSRF key file created"), 1);
  }
}

}  // namespace
}  // namespace zolt::csrf
