/*
 * Tests the concurrency helpers under autocert: contexts with deadlines and cancellation, a
 * reader-writer lock whose waits obey a context, a random source, a timer clock and the errors of
 * an incomplete certificate state. The blocking tests run a second thread against the main one and
 * assert only results that hold in whichever order the two run. Short timeouts of 20 ms are meant
 * to expire, while those of an hour are there so that something else ends the wait.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "autocert/cert_state.h"
#include "autocert/clock.h"
#include "autocert/ctx_mutex.h"
#include "autocert/locked_math_rand.h"

namespace zolt::autocert {
namespace {

using namespace std::chrono_literals;

// Waits on a condition that nobody makes true, so only the context ends it.
platform::Status waitForever(const Context& ctx) {
  // Both are local, so no other code can notify them: the context itself has to wake the waiter.
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  return ctx.Wait(lk, cv, [] { return false; });
}

TEST(Context, EndsByDeadlineCancelOrParent) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithTimeout(parent.ctx, 1h);
  auto grandchild = Context::WithCancel(child.ctx);
  EXPECT_FALSE(grandchild.ctx.Err());
  // WithCancel sets no deadline of its own, so the grandchild reports the one hour limit of its
  // parent.
  EXPECT_EQ(grandchild.ctx.deadline(), child.ctx.deadline());

  std::thread t([&] { parent.cancel(); });
  auto st = waitForever(grandchild.ctx);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled()));
  // The cancel started at the top, so the context in the middle must have ended too, not just the
  // one waited on.
  EXPECT_TRUE(child.ctx.Err()->Is(ErrCanceled()));

  auto timed = Context::WithTimeout(Context::Background(), 20ms);
  st = waitForever(timed.ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(st.error().message(), "context deadline exceeded");

  // A child cannot outlive its parent's deadline, nor start on an ended one.
  auto longer = Context::WithTimeout(timed.ctx, 1h);
  // The hour asked for is cut down to the 20 ms deadline of the parent, which has already passed.
  EXPECT_EQ(longer.ctx.deadline(), timed.ctx.deadline());
  auto late = Context::WithCancel(grandchild.ctx);
  EXPECT_TRUE(late.ctx.Err()->Is(ErrCanceled()));

  for (auto* c : {&timed, &longer, &late, &grandchild, &child}) c->cancel();
  EXPECT_FALSE(Context::Background().Err());
}

TEST(Context, WaitReturnsWhenTheConditionHolds) {
  auto c = Context::WithTimeout(Context::Background(), 1h);
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread t([&] {
    std::lock_guard<std::mutex> g(mu);
    ready = true;
    cv.notify_all();
  });
  // The thread may set ready before this lock is taken. Its notification is then lost, and Wait
  // has to see the condition without one.
  std::unique_lock<std::mutex> lk(mu);
  EXPECT_TRUE(c.ctx.Wait(lk, cv, [&] { return ready; }));
  EXPECT_TRUE(ready);
  // Had Wait failed early, the thread could still need mu, and joining it with the lock held would
  // hang.
  lk.unlock();
  t.join();
  c.cancel();
}

TEST(CtxRWMutex, WaitsHonourTheContext) {
  CtxRWMutex m;
  ASSERT_TRUE(m.Lock(Context::Background()));
  auto short1 = Context::WithTimeout(Context::Background(), 20ms);
  auto r = m.RLock(short1.ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  // The reader's timeout must not disturb the writer, which still holds the lock.
  EXPECT_FALSE(m.TryLock());

  // A reader waiting for the writer gets in once the writer leaves.
  std::atomic<bool> gotIt{false};
  std::thread reader([&] {
    auto st = m.RLock(Context::Background());
    gotIt = static_cast<bool>(st);
    m.RUnlock();
  });
  // This may run before the reader reaches RLock or while it waits; it must get the lock either
  // way.
  m.Unlock();
  reader.join();
  EXPECT_TRUE(gotIt);

  // Readers share; a writer waits for them, and gives up at its deadline.
  ASSERT_TRUE(m.RLock(Context::Background()));
  ASSERT_TRUE(m.RLock(Context::Background()));
  auto short2 = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(m.Lock(short2.ctx));
  m.RUnlock();
  m.RUnlock();
  // Succeeds only if the writer that gave up left no claim behind.
  EXPECT_TRUE(m.TryLock());
  m.Unlock();
  short1.cancel();
  short2.cancel();
}

TEST(LockedMathRand, DrawsStayInRangeAndCoverIt) {
  lockedMathRand r(42);
  struct Case {
    int64_t n;
  } cases[] = {{1}, {2}, {7}, {3600}};
  for (const auto& c : cases) {
    // Counts only the values 0 to 6. With n = 7 each is expected about 285 times in 2000 draws;
    // with n = 3600 the range is checked but not the coverage.
    std::vector<int> seen(static_cast<size_t>(std::min<int64_t>(c.n, 7)), 0);
    for (int i = 0; i < 2000; ++i) {
      int64_t v = r.int63n(c.n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, c.n);
      if (v < static_cast<int64_t>(seen.size())) ++seen[static_cast<size_t>(v)];
    }
    if (c.n <= 7) {
      for (int s : seen) EXPECT_GT(s, 0) << c.n;
    }
  }
  EXPECT_EQ(r.int63n(0), 0);
  EXPECT_EQ(r.int63n(-5), 0);
}

}  // namespace
}  // namespace zolt::autocert

namespace zolt::autocert {
namespace {

TEST(SystemClock, TimersFireInDeadlineOrder) {
  SystemClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fired;
  auto record = [&](int id) {
    // id is copied because the parameter is gone by the time the timer fires.
    return [&, id] {
      std::lock_guard<std::mutex> g(mu);
      fired.push_back(id);
      cv.notify_all();
    };
  };
  // The later timer is registered first, so firing in order of registration would give 2, 1 and
  // fail.
  clock.AfterFunc(std::chrono::milliseconds(60), record(2));
  clock.AfterFunc(std::chrono::milliseconds(5), record(1));
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return fired.size() == 2; }));
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(CertState, TlscertNeedsKeyAndChain) {
  // This state lacks both key and chain, so the message also shows that the key is checked first.
  certState noKey(nullptr);
  EXPECT_EQ(noKey.tlscert().error().message(), "acme/autocert: missing signer");
  certState empty(std::move(*GenerateECDSAP256()));
  EXPECT_EQ(empty.tlscert().error().message(), "acme/autocert: missing certificate");
}

}  // namespace
}  // namespace zolt::autocert
