/*
 * Tests the directory-backed cache against a real temporary directory: file modes, misses versus
 * real errors, refused keys, cancellation, atomic replacement and locking between processes. Many
 * tests list the directory after the operation, because a leftover temporary file would otherwise
 * go unnoticed. The lock test goes from two cache objects in one process to a forked child that is
 * killed while holding the lock, and each stage relies on the previous one having released it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "autocert/dir_cache.h"
#include "testing.h"

namespace zolt::autocert {
namespace {

using namespace std::chrono_literals;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

mode_t modeOf(const std::string& path) {
  // Zeroed first, so that after a failed stat, which is only recorded, the function returns 0 and
  // not garbage.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, and callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DirCache, PutCreatesPrivateDirectoryAndFiles) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/a/certs";
  DirCache cache(dir);
  auto ctx = Context::Background();

  // The directory does not exist yet, and that too must count as a miss.
  auto miss = cache.Get(ctx, "a.example");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(IsCacheMiss(miss.error()));

  ASSERT_TRUE(cache.Put(ctx, "a.example", "first"));
  EXPECT_EQ(modeOf(dir), 0700u);
  // The parent was missing as well and must be created just as private.
  EXPECT_EQ(modeOf(tmp.path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir + "/a.example"), 0600u);
  EXPECT_EQ(*cache.Get(ctx, "a.example"), "first");

  ASSERT_TRUE(cache.Put(ctx, "a.example", "second"));
  EXPECT_EQ(*cache.Get(ctx, "a.example"), "second");
  // Shows that the second Put replaced the file and left no temporary one.
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"a.example"});

  ASSERT_TRUE(cache.Delete(ctx, "a.example"));
  EXPECT_TRUE(IsCacheMiss(cache.Get(ctx, "a.example").error()));
  EXPECT_TRUE(cache.Delete(ctx, "a.example"));  // missing: no error
}

TEST(DirCache, ErrorsAreNotMisses) {
  TempDir tmp;
  auto ctx = Context::Background();

  // A plain file where the directory should be.
  WriteAll(tmp.path() + "/file", "x");
  DirCache underFile(tmp.path() + "/file");
  auto put = underFile.Put(ctx, "k", "v");
  ASSERT_FALSE(put);
  auto get = underFile.Get(ctx, "k");
  ASSERT_FALSE(get);
  EXPECT_FALSE(IsCacheMiss(get.error())) << get.error().message();

  // An error with the miss's words is still not the miss.
  EXPECT_FALSE(IsCacheMiss(platform::Error(ErrCacheMiss().message())));

  // Keys that would leave the directory or reach into another.
  DirCache cache(tmp.path() + "/certs");
  // The explicit length 3 keeps the zero byte inside the last key; built from the plain literal,
  // it would be just "a".
  for (const std::string& key :
       std::vector<std::string>{"", ".", "..", "../file", "a/b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(cache.Put(ctx, key, "v")) << key;
    auto g = cache.Get(ctx, key);
    ASSERT_FALSE(g) << key;
    EXPECT_FALSE(IsCacheMiss(g.error())) << key;
    EXPECT_FALSE(cache.Delete(ctx, key)) << key;
  }
  // Seen from certs, "../file" is this very file, so its unchanged content shows that neither Put
  // nor Delete followed the key out.
  EXPECT_EQ(ReadAll(tmp.path() + "/file"), "x");

  // Oversized values are refused instead of read into memory.
  ASSERT_TRUE(cache.Put(ctx, "small", "v"));
  // One byte over the limit, written past the cache so that only Get is under test.
  WriteAll(tmp.path() + "/certs/big", std::string(DirCache::kMaxValueBytes + 1, 'x'));
  auto big = cache.Get(ctx, "big");
  ASSERT_FALSE(big);
  EXPECT_FALSE(IsCacheMiss(big.error()));
}

TEST(DirCache, ReadOnlyDirectoryLeavesNoFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores permissions";
  TempDir tmp;
  const std::string dir = tmp.path() + "/certs";
  DirCache cache(dir);
  auto ctx = Context::Background();
  ASSERT_TRUE(cache.Put(ctx, "k", "old"));
  // Mode 0500 still lets files be read, but none can be created, renamed or removed.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  auto st = cache.Put(ctx, "k", "new");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Permission denied"), std::string::npos)
      << st.error().message();
  EXPECT_FALSE(cache.Delete(ctx, "k"));
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(*cache.Get(ctx, "k"), "old");
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"k"});
}

TEST(DirCache, EndedContextLeavesTheOldFile) {
  TempDir tmp;
  DirCache cache(tmp.path());
  ASSERT_TRUE(cache.Put(Context::Background(), "k", "old"));
  auto ended = Context::WithCancel(Context::Background());
  ended.cancel();
  for (int i = 0; i < 3; ++i) {
    // The call must report the cancellation even if its worker is still running.
    auto st = cache.Put(ended.ctx, "k", "new");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrCanceled()));
    EXPECT_TRUE(cache.Get(ended.ctx, "k").error().Is(ErrCanceled()));
    EXPECT_TRUE(cache.Delete(ended.ctx, "k").error().Is(ErrCanceled()));
  }
  // The workers finish in the background; none may replace the file or
  // leave its temporary file behind.
  for (int i = 0; i < 200 && filesIn(tmp.path()).size() != 1; ++i) std::this_thread::sleep_for(5ms);
  // The polling above allows 200 times 5 ms, about a second, and then this check reports whatever
  // is still left over.
  EXPECT_EQ(filesIn(tmp.path()), std::vector<std::string>{"k"});
  EXPECT_EQ(*cache.Get(Context::Background(), "k"), "old");
}

TEST(DirCache, TempFileIsKeyPlusNineDigits) {
  TempDir tmp;
  DirCache cache(tmp.path());
  auto path = cache.writeTempFile("a.example", "data");
  ASSERT_TRUE(path) << path.error().message();
  std::string name = std::filesystem::path(*path).filename().string();
  // Nine characters of "a.example" plus nine digits, 18 in all.
  ASSERT_EQ(name.size(), 9 + 9u);
  EXPECT_EQ(name.substr(0, 9), "a.example");
  for (char ch : name.substr(9)) EXPECT_TRUE(ch >= '0' && ch <= '9') << name;
  EXPECT_EQ(modeOf(*path), 0600u);
  EXPECT_EQ(ReadAll(*path), "data");
}

TEST(DirCache, ConcurrentReaderSeesOldOrNewInFull) {
  TempDir tmp;
  DirCache cache(tmp.path());
  auto ctx = Context::Background();
  // The two values differ in every byte, so a mixed or truncated read equals neither.
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  ASSERT_TRUE(cache.Put(ctx, "k", a));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds write b and odd ones a, so each Put, the first included, changes the content.
    for (int i = 0; i < 30; ++i) (void)cache.Put(ctx, "k", i % 2 ? a : b);
    done = true;
  });
  int reads = 0;
  while (!done) {
    auto got = cache.Get(ctx, "k");
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got == a || *got == b) << got->size();
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
}

// Proxies over one shared directory take turns: a second holder waits
// until the first lets go, whether the first is another cache object of
// this process or another process; a holder that is killed leaves nothing
// behind that blocks the next.
TEST(DirCache, LockIsExclusiveAcrossCachesAndProcessesAndDiesWithItsHolder) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/certs";
  // Two objects on one directory stand for two proxies that share it.
  DirCache first(dir), second(dir);

  auto held = first.Lock(Context::Background(), "a.example");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(modeOf(dir + "/a.example+lock"), 0600u);
  EXPECT_NE(ReadAll(dir + "/a.example+lock").find(" pid " + std::to_string(::getpid()) + " since "),
            std::string::npos);
  // Another key is another lock.
  EXPECT_TRUE(second.Lock(Context::Background(), "b.example"));
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    CancelGuard g(cancel);
    auto waited = second.Lock(ctx, "a.example");
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "context deadline exceeded");
  }
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto l = second.Lock(Context::Background(), "a.example");
    got = static_cast<bool>(l);
  });
  // Gives the waiter time to block. A slow start cannot fail the check below, since got stays
  // false until the lock is taken.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got);
  // Lets go of the lock while held itself stays in scope.
  held->reset();
  waiter.join();
  EXPECT_TRUE(got);

  // Another process holds the lock (as another proxy would: the same file,
  // flock'ed), then is killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string lockFile = dir + "/a.example+lock";
  // The locks taken above have been let go by now. An flock belongs to the open file description,
  // which a forked child shares, so a lock held here would be inherited and not contested.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(lockFile.c_str(), O_RDWR);
    // _exit ends the child without running the test program's exit handlers or flushing its copied
    // buffers.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char byte;
  // Blocks until the child's byte arrives, which is sent only after its flock succeeded; without
  // it the next Lock could win the race.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    CancelGuard g(cancel);
    EXPECT_FALSE(first.Lock(ctx, "a.example"));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The child has been reaped, so the kernel has closed its descriptors and dropped the flock. The
  // file still exists, which shows that its presence alone does not lock; the two seconds keep a
  // failure from hanging the test.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
  CancelGuard g(cancel);
  auto taken = first.Lock(ctx, "a.example");
  ASSERT_TRUE(taken) << taken.error().message();
  // The lock files are no cache values.
  EXPECT_TRUE(IsCacheMiss(first.Get(ctx, "a.example").error()));
}

}  // namespace
}  // namespace zolt::autocert
