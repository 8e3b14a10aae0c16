// Automatic certificates in a TLS front listener, with a certificate
// authority made on the spot: loading into the shared table, the
// certificate callback, a watcher tick, and the reload after a timed
// renewal.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "autocert/acme_trust_pool.h"
#include "autocert/dir_cache.h"
#include "autocert/front.h"
#include "autocert/keys.h"
#include "autocert/testing.h"
#include "config/configuration.h"
#include "config/shared_config.h"
#include "proxy/front_listeners.h"
#include "support/log_capture.h"
#include "support/test_certs.h"

namespace zolt {
namespace {

using namespace std::chrono_literals;
using autocert::testing::CacheEntry;
using autocert::testing::CertSpec;
using autocert::testing::FakeAcme;
using autocert::testing::FakeClock;
using autocert::testing::ReadAll;
using autocert::testing::TempDir;
using autocert::testing::TestCA;
using autocert::testing::WriteAll;

// Counting days in hours lets 10 * kDay convert to the seconds that store() takes without a cast.
constexpr std::chrono::hours kDay{24};

// Gives "" for a null certificate, so a case that expects none is compared like the others and a
// failed lookup does not dereference null.
std::string commonName(const tls::CertificatePtr& c) {
  return c ? tls::LeafCommonName(*c) : "";
}

// A TLS listener with AutoCert on in a scratch working directory, whose
// configuration holds a manager that issues from a test CA.
class AutoCertTest : public ::testing::Test {
 protected:
  // The old directory is saved before the switch, because TearDown() has to leave tmp before the
  // fixture's destructor removes it.
  void SetUp() override {
    oldDir = std::filesystem::current_path();
    std::filesystem::current_path(tmp.path());
    config->AutoCert = true;
    config->Routes = std::make_shared<Routes>();
    // Each name stands for one outcome of loading: a.example is whitelisted and gets issued,
    // manual.example already has a certificate from SetUp(), and refused.example is missing from
    // the whitelist in newManager().
    config->Routes->domainsSSL = {"a.example", "manual.example", "refused.example"};
    manager.Config = std::make_shared<SharedConfig>(config);
    zolt = NewFrontListener("127.0.0.1:443", {});
    // Parent points at the fixture's own manager, which is declared above zolt and so is destroyed
    // after this reference to the listener.
    zolt->Parent = &manager;

    auto key = testing::MakeKey();
    auto cert = std::make_shared<tls::Certificate>();
    // The certificate has to be made while key still owns the private key; the move below leaves
    // key null.
    cert->chain.push_back(testing::MakeCert(key.get(), "manual.example", {"manual.example"}));
    cert->key = std::move(key);
    manual = cert;
    manager.ManualCertificates().store(
        std::make_shared<const std::vector<tls::CertificatePtr>>(std::vector{manual}));
    // Marks the name as covered by a manual certificate. Loading is then expected to log a skip
    // for it instead of ordering one.
    config->certs->setLocalCertDomains({"manual.example"});
  }
  void TearDown() override { std::filesystem::current_path(oldDir); }

  // Builds a manager that orders from the fake authority and installs it in the configuration,
  // where loading and the callback find it. Tests that do not steer time pass a null clock.
  std::shared_ptr<autocert::Manager> newManager(std::shared_ptr<autocert::Clock> clock) {
    auto m = std::make_shared<autocert::Manager>(clock);
    m->Prompt = autocert::AcceptTOS;
    m->Cache = std::make_shared<autocert::DirCache>(kCertsDir);
    m->Client = acme;
    m->RenewBefore = kAutoCertRenewBefore;
    // b.example is allowed although no route names it, so it can get a certificate through a
    // handshake but not through loading.
    m->HostPolicy =
        autocert::HostWhitelist({"a.example", "b.example", "ten.example", "twenty.example"});
    config->certs->setCertManager(m);
    return m;
  }
  // Plants a cache file named after the domain, as an earlier run would have left it: the key, the
  // leaf and the CA certificate, with the leaf valid from an hour ago until `left` from now. Call
  // it before loading, so that the domain is served from the cache and no order is counted.
  void store(const std::string& domain, std::chrono::seconds left) {
    auto key = std::move(*autocert::GenerateECDSAP256());
    auto leaf = ca.Issue(key.get(), CertSpec{{domain}, domain, -3600s, left});
    std::filesystem::create_directories(kCertsDir);
    WriteAll(std::string(kCertsDir) + "/" + domain, CacheEntry(key.get(), {leaf.get(), ca.cert()}));
  }
  // Fetches the current table at each call. A test can therefore keep an older one and compare it
  // with what a reload has put in its place.
  std::shared_ptr<const tls::CertTable> table() { return (*manager.SharedTLSConfig())->Table(); }

  TempDir tmp;
  std::filesystem::path oldDir;
  TestCA ca;
  // Built from ca, which must stay declared above it: members are initialised in declaration
  // order.
  std::shared_ptr<FakeAcme> acme = std::make_shared<FakeAcme>(ca);
  std::shared_ptr<Configuration> config = std::make_shared<Configuration>();
  FrontListeners manager;
  std::shared_ptr<FrontListener> zolt;
  tls::CertificatePtr manual;
};

TEST_F(AutoCertTest, LoadingPutsManualCertificatesFirstAndLogsEachDomain) {
  newManager(nullptr);
  // A leftover name: the check below passes only if loading replaces the list rather than adding
  // to it.
  config->certs->setAcmeCertDomains({"stale.example"});
  testing::LogCapture log;
  auto loaded = zolt->LoadAutoCertCertificates();

  // The manual certificate is not among those returned, though it does stand in the table checked
  // further down.
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(commonName(loaded[0]), "a.example");
  EXPECT_EQ(config->certs->acmeCertDomains(), std::vector<std::string>{"a.example"});
  EXPECT_EQ(log.Count("[AutoCert] Skip manual.example certificate loading. Already loaded from "
                      "custom paths"),
            1);
  EXPECT_EQ(log.Count("[AutoCert] refused.example: validate, create/renew certificate: "
                      "acme/autocert: host not configured"),
            1);
  auto t = table();
  ASSERT_EQ(t->certificates().size(), 2u);
  EXPECT_EQ(t->certificates()[0], manual);
  EXPECT_EQ(t->certificates()[1], loaded[0]);
  EXPECT_EQ(t->Lookup("a.example"), loaded[0]);
  // The one order is for a.example; refused.example was turned away without reaching the
  // authority.
  EXPECT_EQ(acme->issued, 1);

  // With AutoCert off nothing changes.
  config->AutoCert = false;
  EXPECT_TRUE(zolt->LoadAutoCertCertificates().empty());
  // Compares pointers, so even an equal table stored anew would fail here.
  EXPECT_EQ(table(), t);
}

// The rows run in order against one manager. The b.example rows that expect nothing come before
// the one that obtains its certificate, so they run while there is none to present.
TEST_F(AutoCertTest, CallbackHandsHandshakesToTheManagerOnlyWhileTheWatcherRuns) {
  newManager(nullptr);
  zolt->LoadAutoCertCertificates();
  auto callback = AutoCertCallback(config->certs, *manager.SharedTLSConfig());
  struct Case {
    bool watching;
    std::string sni, local, remote;
    std::string presented;  // "" for neither certificate nor error
    std::string error;
  } cases[] = {
      {false, "a.example", "127.0.0.51:443", "127.0.0.51:40000", "a.example", ""},
      {false, "b.example", "127.0.0.51:443", "127.0.0.51:40000", "", ""},
      {true, "b.example", "10.0.0.1:443", "10.9.9.9:40000", "", ""},
      {true, "b.example", "127.0.0.51:443", "127.0.0.52:40000", "b.example", ""},
      {true, "localhost", "127.0.0.51:443", "127.0.0.51:40000", "",
       "acme/autocert: server name component count invalid"},
      {true, "a.example", "10.0.0.1:443", "10.0.0.2:40000", "a.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sni + " " + c.remote);
    // With the flag off, b.example yields neither certificate nor error, while a.example is still
    // presented because loading put it into the table.
    config->certs->setAllowedConnectToACME(c.watching);
    tls::HelloInfo hello;
    hello.serverName = c.sni;
    hello.localAddr = c.local;
    hello.remoteAddr = c.remote;
    tls::CallbackResult r = callback(hello);
    EXPECT_EQ(commonName(r.cert), c.presented);
    EXPECT_EQ(r.error ? r.error->message() : "", c.error);
  }
  // Only the handshake from a matching address obtained a certificate.
  EXPECT_EQ(acme->issued, 2);
}

TEST_F(AutoCertTest, WatcherTickRenewsWhatIsDueAndReloads) {
  // Time on this clock moves when the test says so, which keeps the manager's timers quiet and
  // leaves the renewal to the tick.
  auto clock = std::make_shared<FakeClock>();
  auto m = newManager(clock);
  config->Routes->domainsSSL = {"ten.example", "twenty.example"};
  store("ten.example", 10 * kDay);
  store("twenty.example", 20 * kDay);
  zolt->LoadAutoCertCertificates();
  clock->Advance(0s);  // the renewal entries exist; their timers have not fired
  // Holding the old certificate also keeps its address from being reused, so the pointer
  // comparison after the tick can be relied on.
  auto before = table()->Lookup("ten.example");
  ASSERT_TRUE(before);

  testing::LogCapture log;
  autoCertWatchTick(*zolt, 12h);
  // The tick itself opens the gate that the callback test sets by hand.
  EXPECT_TRUE(config->certs->isAllowedConnectToACME());
  auto lines = log.Lines();
  // One line announces the round and one reports ten.example. With 20 days left, twenty.example is
  // not due and leaves no line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[AutoCert] [Every 12h0m0s]  Validating 2 certificate(s). Renew if "
                          "needed."),
            std::string::npos);
  EXPECT_NE(lines[1].find("[AutoCert] RENEW: Domain ten.example successfully renewed"),
            std::string::npos);
  auto after = table()->Lookup("ten.example");
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(acme->issued, 1);

  // A failing CA: the error, then the warning with the time left.
  store("ten.example", 10 * kDay);
  // The entry just stored puts the cached copy back to ten days, which makes the domain due again
  // before the authority starts to fail.
  acme->failIssuance = true;
  testing::LogCapture failing;
  autoCertWatchTick(*zolt, 12h);
  lines = failing.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("[AutoCert] ERR: Domain ten.example: "), std::string::npos);
  EXPECT_NE(lines[1].find("CA is down"), std::string::npos);
  // Ten days are 240h; the moment that has passed since store() turns that into 239h59m and some
  // seconds. The seconds vary, so the text around them is matched in two pieces.
  EXPECT_NE(lines[2].find("[AutoCert] WARNING: Domain ten.example will expire in: 239h59m"),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[2].find("s. Renewal failed?"), std::string::npos);
}

// Uses the manager the program builds for itself, on real time, so the renewal arrives on its own
// and the test has to wait for it.
TEST_F(AutoCertTest, TimedRenewalReachesTheTable) {
  auto m = NewAutocertManager(*zolt);
  struct stat st {};
  // Checked before store() runs, since store() would create the directory itself and hide a
  // manager that did not.
  ASSERT_EQ(::stat(kCertsDir, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(m->RenewBefore, kAutoCertRenewBefore);
  // Swapped before anything is loaded, so that the orders go to the test authority.
  m->Client = acme;
  config->certs->setCertManager(m);
  config->Routes->domainsSSL = {"a.example"};
  store("a.example", 5 * kDay);  // inside the window: renewed as soon as held

  zolt->LoadAutoCertCertificates();
  auto first = table()->Lookup("a.example");
  ASSERT_TRUE(first);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Polls a fresh table each time, because the reload swaps tables and one fetched earlier would
  // not change. After 20 seconds the loop gives up and the assertion below reports it.
  while (table()->Lookup("a.example") == first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto renewed = table()->Lookup("a.example");
  ASSERT_NE(renewed, first) << "the table kept the certificate the timer replaced";
  // A renewal replaces the certificate but keeps the private key.
  EXPECT_EQ(EVP_PKEY_eq(renewed->key.get(), first->key.get()), 1);
  EXPECT_EQ(table()->certificates()[0], manual);
  EXPECT_EQ(acme->issued, 1);
  // The manager goes only once its timer's run has let go of it.
  config->certs->setCertManager(nullptr);
  // The configuration's reference was dropped just above; this lets go of the test's own before
  // the fixture is torn down.
  m.reset();
}

// The order in the pool counts: the root comes first and is the issuer of the second.
// X509_check_issued compares names and key identifiers and does not verify the signature.
TEST(PinnedACMEPool, HoldsTheTwoCertificates) {
  auto pool = PinnedACMEPool();
  ASSERT_EQ(pool.size(), 2u);
  char cn[128];
  X509_NAME_get_text_by_NID(X509_get_subject_name(pool[0].get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "ISRG Root X1");
  X509_NAME_get_text_by_NID(X509_get_subject_name(pool[1].get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Let's Encrypt Authority X3");
  EXPECT_EQ(X509_check_issued(pool[0].get(), pool[1].get()), X509_V_OK);
}

}  // namespace
}  // namespace zolt
