// Renewal of held certificates, driven by a clock the test moves: when the
// timers fire, what a timed run adopts or obtains, and what
// TryDomainRenewal reports.
#include <filesystem>

#include <gtest/gtest.h>

#include "autocert/dir_cache.h"
#include "autocert/keys.h"
#include "autocert/manager.h"
#include "testing.h"

namespace zolt::autocert {
namespace {

using namespace std::chrono_literals;
using testing::CacheEntry;
using testing::CertSpec;
using testing::FakeAcme;
using testing::FakeClock;
using testing::ReadAll;
using testing::TempDir;
using testing::TestCA;
using testing::WriteAll;

constexpr std::chrono::hours kDay{24};

class RenewalTest : public ::testing::Test {
 protected:
  // The manager takes the clock, cache and client the fixture holds at the moment of the call, so
  // a test that swaps one of them does so first. The hook captures this and appends each domain it
  // is given, so renewed shows order and repeats.
  std::unique_ptr<Manager> newManager(std::chrono::nanoseconds renewBefore = 14 * kDay) {
    auto m = std::make_unique<Manager>(clock);
    m->Prompt = AcceptTOS;
    m->Cache = cache;
    m->Client = acme;
    m->RenewBefore = renewBefore;
    m->SetOnRenewed([this](const std::string& d) { renewed.push_back(d); });
    return m;
  }
  // A cache entry for domain with the given time left, under key.
  void store(const std::string& domain, std::chrono::seconds left, EVP_PKEY* key) {
    // The leaf began an hour ago, so it is already valid. Its end is counted from real time, not
    // from the fixture's clock: after an Advance of 5 days, an entry stored with 20 days has about
    // 15 left by that clock.
    X509Ptr leaf = ca.Issue(key, CertSpec{{domain}, domain, -3600s, left});
    WriteAll(cache->dir() + "/" + domain, CacheEntry(key, {leaf.get(), ca.cert()}));
  }
  static platform::Result<CertificatePtr> get(Manager& m, const std::string& name) {
    ClientHello hello;
    hello.ServerName = name;
    return m.GetCertificate(hello);
  }
  // The key block of a cache file.
  std::string keyBlock(const std::string& domain) {
    // With no certificate in the file, find gives npos and the whole entry comes back.
    std::string entry = ReadAll(cache->dir() + "/" + domain);
    return entry.substr(0, entry.find("-----BEGIN CERTIFICATE-----"));
  }
  // Loads domain from the cache into m; its renewal entry then exists and
  // its first timer is armed (not yet fired).
  void hold(Manager& m, const std::string& domain) {
    ASSERT_TRUE(get(m, domain));
    // Advance collects the due timers before it runs them, so a timer armed by a callback, even
    // with no delay, waits for the next Advance. A test can therefore change the cache or the CA
    // between hold and the renewal.
    clock->Advance(0s);
  }

  // Members are built in this order and destroyed in reverse: acme keeps a reference to ca, and
  // cache takes its path from tmp. The certs directory is not made here, so a test that stores
  // entries in it creates it first.
  TestCA ca;
  TempDir tmp;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeAcme> acme = std::make_shared<FakeAcme>(ca);
  std::shared_ptr<DirCache> cache = std::make_shared<DirCache>(tmp.path() + "/certs");
  EVPKeyPtr key = std::move(*GenerateECDSAP256());
  std::vector<std::string> renewed;
};

TEST_F(RenewalTest, CertificateInsideTheWindowIsRenewedAtOnceWithItsKey) {
  std::filesystem::create_directories(cache->dir());
  store("a.example", 10 * kDay, key.get());
  std::string oldFile = ReadAll(cache->dir() + "/a.example");
  std::string oldKeyBlock = keyBlock("a.example");
  auto m = newManager();
  auto before = get(*m, "a.example");
  ASSERT_TRUE(before);
  EXPECT_EQ(acme->issued, 0);

  hold(*m, "a.example");
  EXPECT_EQ(acme->issued, 0);  // armed, not fired
  // Ten days left lie inside the 14-day window, so the timer is due without moving the clock.
  clock->Advance(0s);
  EXPECT_EQ(acme->issued, 1);
  EXPECT_EQ(renewed, std::vector<std::string>{"a.example"});

  auto after = get(*m, "a.example");
  ASSERT_TRUE(after);
  EXPECT_NE((*after)->der, (*before)->der);
  EXPECT_EQ(EVP_PKEY_eq((*after)->key.get(), key.get()), 1);
  EXPECT_NE(ReadAll(cache->dir() + "/a.example"), oldFile);
  EXPECT_EQ(keyBlock("a.example"), oldKeyBlock);
  // The next timer waits for the new certificate's window.
  EXPECT_EQ(clock->Pending(), 1u);
  // FakeAcme issues for 90 days, so the next run is due about 90 - 14 = 76 days on, and 30 days
  // must not reach it.
  clock->Advance(30 * kDay);
  EXPECT_EQ(acme->issued, 1);
}

TEST_F(RenewalTest, FresherCachedCertificateIsAdoptedWithoutTheCA) {
  std::filesystem::create_directories(cache->dir());
  store("a.example", 10 * kDay, key.get());
  auto m = newManager();
  hold(*m, "a.example");
  // Another process renewed meanwhile, with a key of its own.
  EVPKeyPtr other = std::move(*GenerateECDSAP256());
  // Written between arming and firing: the timed run has to look in the cache before it turns to
  // the CA. 80 days left is outside the window, so this entry is good enough to adopt.
  store("a.example", 80 * kDay, other.get());
  std::string fresh = ReadAll(cache->dir() + "/a.example");
  clock->Advance(0s);
  EXPECT_EQ(acme->authorizations, 0);
  EXPECT_EQ(acme->issued, 0);
  auto got = get(*m, "a.example");
  ASSERT_TRUE(got);
  EXPECT_EQ(EVP_PKEY_eq((*got)->key.get(), other.get()), 1);
  EXPECT_EQ(ReadAll(cache->dir() + "/a.example"), fresh);
  EXPECT_EQ(renewed, std::vector<std::string>{"a.example"});

  // The next run renews with the adopted key.
  std::string adoptedKeyBlock = keyBlock("a.example");
  // The adopted certificate enters its window after 80 - 14 = 66 days. Jitter only brings the
  // timer forward, so it is due by then.
  clock->Advance(80 * kDay - 14 * kDay);
  EXPECT_EQ(acme->issued, 1);
  EXPECT_EQ(keyBlock("a.example"), adoptedKeyBlock);
}

TEST_F(RenewalTest, TimersFireBeforeExpiryLessRenewBeforeAndJitter) {
  struct Case {
    std::chrono::nanoseconds renewBefore;
    std::chrono::hours left;
    std::chrono::hours due;  // the timer fires in (due - 1h, due]
  } cases[] = {
      {14 * kDay, 60 * kDay, 46 * kDay},
      {1h, 60 * kDay, 30 * kDay},  // an hour or less means 30 days
      {0s, 40 * kDay, 10 * kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.due.count());
    TempDir dir;
    // A new clock starts again at offset zero, and the new CA client at zero issued. All three are
    // replaced before newManager reads them.
    clock = std::make_shared<FakeClock>();
    cache = std::make_shared<DirCache>(dir.path());
    acme = std::make_shared<FakeAcme>(ca);
    store("a.example", c.left, key.get());
    auto m = newManager(c.renewBefore);
    hold(*m, "a.example");
    // Stops a minute short of the earliest firing; the next step ends a minute past the latest.
    // For the first case that is 45 days 22:59, then 46 days 00:01. The spare minutes absorb
    // whole-second certificate times and the real time the test takes.
    clock->Advance(c.due - 1h - 1min);
    EXPECT_EQ(acme->issued, 0);
    clock->Advance(1h + 2min);
    EXPECT_EQ(acme->issued, 1);
  }
}

TEST_F(RenewalTest, FailedTimedRenewalKeepsTheOldCertificateAndRetries) {
  std::filesystem::create_directories(cache->dir());
  store("a.example", 10 * kDay, key.get());
  std::string old = ReadAll(cache->dir() + "/a.example");
  auto m = newManager();
  auto before = get(*m, "a.example");
  hold(*m, "a.example");
  acme->failIssuance = true;
  clock->Advance(0s);
  // The failure comes in CreateCert, after Authorize, so authorizations counts attempts even when
  // nothing is issued.
  EXPECT_EQ(acme->authorizations, 1);
  EXPECT_TRUE(renewed.empty());
  EXPECT_EQ(ReadAll(cache->dir() + "/a.example"), old);
  EXPECT_EQ((*get(*m, "a.example"))->der, (*before)->der);

  // Retried 30 to 60 minutes later.
  clock->Advance(30min - 1s);
  EXPECT_EQ(acme->authorizations, 1);
  acme->failIssuance = false;
  // 29:59 and 30:01 add up to exactly 60 minutes, the latest moment for the retry, while the step
  // before ended just short of the earliest.
  clock->Advance(30min + 1s);
  EXPECT_EQ(acme->authorizations, 2);
  EXPECT_EQ(renewed, std::vector<std::string>{"a.example"});
}

TEST_F(RenewalTest, TryDomainRenewal) {
  std::filesystem::create_directories(cache->dir());
  auto m = newManager();
  // Reported as the time left when no certificate could be read to measure it.
  const std::chrono::nanoseconds unknown = 14 * kDay + 1h;  // RenewBefore plus an hour

  auto none = m->TryDomainRenewal("never.example");
  EXPECT_FALSE(none.renewed);
  EXPECT_EQ(none.timeLeft, unknown);
  // err tests true when there is no error, so a domain that was never loaded counts as nothing to
  // do, not as a failure.
  EXPECT_TRUE(none.err);

  store("gone.example", 20 * kDay, key.get());
  hold(*m, "gone.example");
  // The manager still holds the domain, but the renewal reads the cache file, and its absence
  // comes back as a cache miss.
  std::filesystem::remove(cache->dir() + "/gone.example");
  auto gone = m->TryDomainRenewal("gone.example");
  EXPECT_FALSE(gone.renewed);
  EXPECT_EQ(gone.timeLeft, unknown);
  ASSERT_FALSE(gone.err);
  EXPECT_TRUE(IsCacheMiss(gone.err.error()));

  store("twenty.example", 20 * kDay, key.get());
  hold(*m, "twenty.example");
  auto twenty = m->TryDomainRenewal("twenty.example");
  EXPECT_FALSE(twenty.renewed);
  EXPECT_GT(twenty.timeLeft, 20 * kDay - 1min);
  EXPECT_LE(twenty.timeLeft, 20 * kDay);
  EXPECT_TRUE(twenty.err);
  EXPECT_EQ(acme->authorizations, 0);

  store("ten.example", 10 * kDay, key.get());
  hold(*m, "ten.example");
  auto ten = m->TryDomainRenewal("ten.example");
  EXPECT_TRUE(ten.renewed);
  // The time left is that of the certificate found before renewal, about 10 days, not the 90 days
  // of the one just issued.
  EXPECT_GT(ten.timeLeft, 10 * kDay - 1min);
  EXPECT_LE(ten.timeLeft, 10 * kDay);
  EXPECT_TRUE(ten.err) << ten.err.error().message();
  EXPECT_EQ(acme->issued, 1);
  // Only the timed runs call the hook; the caller of TryDomainRenewal acts
  // on its result itself.
  EXPECT_TRUE(renewed.empty());

  acme->failIssuance = true;
  store("failing.example", 10 * kDay, key.get());
  // hold advances the clock and so runs timers left due by earlier domains; the issued count and
  // the hook list are checked before this point for that reason.
  hold(*m, "failing.example");
  auto failing = m->TryDomainRenewal("failing.example");
  EXPECT_FALSE(failing.renewed);
  EXPECT_GT(failing.timeLeft, 10 * kDay - 1min);
  ASSERT_FALSE(failing.err);
  EXPECT_NE(failing.err.error().message().find("CA is down"), std::string::npos);
}

}  // namespace
}  // namespace zolt::autocert
