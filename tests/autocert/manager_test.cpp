#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "autocert/dir_cache.h"
#include "autocert/keys.h"
#include "autocert/manager.h"
#include "autocert/pem.h"
#include "testing.h"

namespace zolt::autocert {
namespace {

using namespace std::chrono_literals;
using testing::CacheEntry;
using testing::CertSpec;
using testing::FakeAcme;
using testing::FakeClock;
using testing::PemOf;
using testing::ReadAll;
using testing::TempDir;
using testing::TestCA;
using testing::WriteAll;

class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> newManager() {
    auto m = std::make_unique<Manager>(clock);
    m->Prompt = AcceptTOS;
    m->Cache = cache;
    m->Client = acme;
    return m;
  }
  static platform::Result<CertificatePtr> get(Manager& m, const std::string& name,
                                              Context ctx = Context::Background()) {
    ClientHello hello;
    hello.ServerName = name;
    hello.context = ctx;
    return m.GetCertificate(hello);
  }
  std::string file(const std::string& key) { return ReadAll(cache->dir() + "/" + key); }
  bool exists(const std::string& key) { return std::filesystem::exists(cache->dir() + "/" + key); }

  TestCA ca;
  TempDir tmp;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeAcme> acme = std::make_shared<FakeAcme>(ca);
  std::shared_ptr<DirCache> cache = std::make_shared<DirCache>(tmp.path() + "/certs");
};

TEST_F(ManagerTest, RefusesBadServerNamesBeforeAnyWork) {
  struct Case {
    std::string name;
    const char* want;
  } cases[] = {
      {"", "acme/autocert: missing server name"},
      {"localhost", "acme/autocert: server name component count invalid"},
      {"localhost.", "acme/autocert: server name component count invalid"},
      {"..localhost..", "acme/autocert: server name component count invalid"},
      {"...", "acme/autocert: server name component count invalid"},
      {"a/b", "acme/autocert: server name component count invalid"},
      {"a/b.example", "acme/autocert: server name contains invalid character"},
      {"a\\b.example", "acme/autocert: server name contains invalid character"},
      {"../../x.example", "acme/autocert: server name contains invalid character"},
      {"x.acme.invalid", "acme/autocert: no token cert for \"x.acme.invalid\""},
      {"\x01.acme.invalid", "acme/autocert: no token cert for \"\\x01.acme.invalid\""},
  };
  auto m = newManager();
  for (const auto& c : cases) {
    auto got = get(*m, c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  auto noPrompt = newManager();
  noPrompt->Prompt = nullptr;
  EXPECT_EQ(get(*noPrompt, "a.example").error().message(), "acme/autocert: Manager.Prompt not set");
  EXPECT_EQ(acme->authorizations, 0);
  EXPECT_FALSE(std::filesystem::exists(cache->dir()));
}

TEST_F(ManagerTest, IssuesOnceThenServesFromMemoryAndAfterRestartFromCache) {
  auto m = newManager();
  auto first = get(*m, "a.example");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(acme->issued, 1);
  EXPECT_EQ(acme->registrations, 1);
  // The request names the domain as common name and alternative name.
  EXPECT_EQ(acme->lastRequestNames, std::vector<std::string>{"a.example"});
  EXPECT_EQ(acme->lastCommonName, "a.example");
  ASSERT_EQ((*first)->chain.size(), 2u);
  EXPECT_EQ(X509_cmp((*first)->chain[1].get(), ca.cert()), 0);

  // Cache entry: key block, then leaf and issuer.
  std::string entry = file("a.example");
  EXPECT_EQ(entry, CacheEntry((*first)->key.get(), {(*first)->chain[0].get(), ca.cert()}));
  EXPECT_EQ(entry.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(file("acme_account.key").rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);

  auto second = get(*m, "a.example");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get());

  auto restarted = newManager();
  auto third = get(*restarted, "a.example");
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(acme->issued, 1);
  EXPECT_EQ((*third)->der, (*first)->der);
  EXPECT_EQ(EVP_PKEY_eq((*third)->key.get(), (*first)->key.get()), 1);

  // Held in memory now: the cache is not asked again.
  std::filesystem::remove(cache->dir() + "/a.example");
  EXPECT_TRUE(get(*restarted, "a.example"));
  EXPECT_EQ(acme->issued, 1);
}

TEST_F(ManagerTest, UnusableCacheEntriesCountAsMissing) {
  EVPKeyPtr key = std::move(*GenerateECDSAP256());
  EVPKeyPtr other = std::move(*GenerateECDSAP256());
  auto leaf = [&](CertSpec spec, EVP_PKEY* k = nullptr) {
    return ca.Issue(k ? k : key.get(), spec);
  };
  X509Ptr good = leaf({{"a.example"}, ""});
  std::string goodEntry = CacheEntry(key.get(), {good.get(), ca.cert()});
  std::string der = CertificateDER(good.get());
  std::string keyOnly = CacheEntry(key.get(), {});

  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"expired", CacheEntry(key.get(), {leaf({{"a.example"}, "", -48h, -1h}).get()})},
      {"not yet valid", CacheEntry(key.get(), {leaf({{"a.example"}, "", 1h, 48h}).get()})},
      {"foreign", CacheEntry(key.get(), {leaf({{"b.example"}, ""}).get()})},
      {"damaged", keyOnly + PemEncode("CERTIFICATE", der.substr(0, der.size() / 2))},
      {"trailing garbage", goodEntry + "garbage"},
      {"trailing line break", goodEntry + "\n"},
      {"wrong key", CacheEntry(other.get(), {good.get()})},
      {"certificate first", PemOf(good.get()) + goodEntry},
      {"no certificate", keyOnly},
      {"empty", ""},
      {"not pem", "hello"},
  };
  int issued = 0;
  for (const auto& c : cases) {
    std::filesystem::create_directories(cache->dir());
    WriteAll(cache->dir() + "/a.example", c.content);
    auto m = newManager();
    auto got = get(*m, "a.example");
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(acme->issued, ++issued) << c.name;
    // The new certificate replaced the unusable entry.
    EXPECT_EQ(file("a.example"), CacheEntry((*got)->key.get(), {(*got)->chain[0].get(), ca.cert()}))
        << c.name;
  }
}

TEST_F(ManagerTest, CachedKeyForms) {
  EVPKeyPtr key = std::move(*GenerateECDSAP256());
  X509Ptr leaf = ca.Issue(key.get(), {{"a.example"}, ""});
  auto pkcs8 = [&] {
    unsigned char* buf = nullptr;
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
    int n = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
    std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    PKCS8_PRIV_KEY_INFO_free(info);
    return der;
  }();
  struct Case {
    const char* name;
    std::string keyBlock;
    const char* want;  // null: served from the cache
  } cases[] = {
      {"PKCS #8 under PRIVATE KEY", PemEncode("PRIVATE KEY", pkcs8), nullptr},
      {"unparseable key", PemEncode("EC PRIVATE KEY", "not a key"),
       "acme/autocert: failed to parse private key"},
      {"unparseable key, no chain", PemEncode("RSA PRIVATE KEY", std::string(40, '\x30')),
       "acme/autocert: failed to parse private key"},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(cache->dir());
    WriteAll(cache->dir() + "/a.example", c.keyBlock + PemOf(leaf.get()));
    auto m = newManager();
    auto got = get(*m, "a.example");
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    }
  }
  EXPECT_EQ(acme->issued, 0);
  EXPECT_EQ(acme->authorizations, 0);
}

TEST_F(ManagerTest, ConcurrentHandshakesShareOneIssuance) {
  auto m = newManager();
  acme->Hold();
  constexpr int kHandshakes = 8;
  std::vector<platform::Result<CertificatePtr>> results(kHandshakes);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHandshakes; ++i) {
    threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = get(*m, "a.example"); });
  }
  std::this_thread::sleep_for(50ms);  // let them pile up behind the issuance
  acme->Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(acme->issued, 1);
  EXPECT_EQ(acme->authorizations, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->get(), results[0]->get());
  }
}

// Three proxies over one certificate directory, each with its own
// manager, cache object and CA client, meet a domain at once: one orders
// the certificate and makes the account key, the others wait for it and
// serve what it stored.
TEST_F(ManagerTest, ManagersSharingACacheDirectoryOrderOnce) {
  constexpr int kProxies = 3;
  std::vector<std::shared_ptr<FakeAcme>> clients;
  std::vector<std::unique_ptr<Manager>> managers;
  for (int i = 0; i < kProxies; ++i) {
    clients.push_back(std::make_shared<FakeAcme>(ca));
    clients.back()->Hold();
    auto m = std::make_unique<Manager>(clock);
    m->Prompt = AcceptTOS;
    m->Cache = std::make_shared<DirCache>(cache->dir());
    m->Client = clients.back();
    managers.push_back(std::move(m));
  }
  std::vector<platform::Result<CertificatePtr>> results(kProxies);
  std::vector<std::thread> threads;
  for (int i = 0; i < kProxies; ++i) {
    threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = get(*managers[i], "a.example"); });
  }
  std::this_thread::sleep_for(100ms);  // every one is under way
  for (auto& c : clients) c->Open();
  for (auto& t : threads) t.join();

  int issued = 0;
  for (auto& c : clients) issued += c->issued;
  EXPECT_EQ(issued, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE((*r)->der == (*results[0])->der) << "another certificate";
    EXPECT_EQ(EVP_PKEY_eq((*r)->key.get(), (*results[0])->key.get()), 1);
  }
  int registrations = 0;
  for (auto& c : clients) registrations += c->registrations;
  EXPECT_EQ(registrations, 1);
  std::string entry = file("a.example");
  EXPECT_EQ(entry, CacheEntry((*results[0])->key.get(),
                              {(*results[0])->chain[0].get(), ca.cert()}));

  // Proxies that start together make one account key between them.
  const std::string fresh = tmp.path() + "/fresh";
  std::vector<platform::Result<EVPKeyPtr>> keys(kProxies);
  threads.clear();
  for (int i = 0; i < kProxies; ++i) {
    managers[i]->Cache = std::make_shared<DirCache>(fresh);
    threads.emplace_back(
        [&, i] { keys[static_cast<size_t>(i)] = managers[i]->accountKey(Context::Background()); });
  }
  for (auto& t : threads) t.join();
  for (const auto& k : keys) {
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(EVP_PKEY_eq(k->get(), keys[0]->get()), 1);
  }
}

TEST_F(ManagerTest, ForceRSAMakesRSA2048Keys) {
  auto m = newManager();
  m->ForceRSA = true;
  auto got = get(*m, "a.example");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(IsRSA((*got)->key.get()));
  EXPECT_EQ(EVP_PKEY_get_bits((*got)->key.get()), 2048);
  EXPECT_EQ(file("a.example").rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  // And it reads back.
  auto restarted = newManager();
  ASSERT_TRUE(get(*restarted, "a.example"));
  EXPECT_EQ(acme->issued, 1);
}

TEST_F(ManagerTest, FailedIssuanceIsAnsweredFastForOneMinute) {
  auto m = newManager();
  acme->failIssuance = true;
  auto first = get(*m, "a.example");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("CA is down"), std::string::npos);
  EXPECT_EQ(acme->authorizations, 1);
  EXPECT_FALSE(exists("a.example"));

  acme->failIssuance = false;
  for (auto step : {0s, 59s}) {
    clock->Advance(step);
    auto again = get(*m, "a.example");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "acme/autocert: missing certificate");
  }
  EXPECT_EQ(acme->authorizations, 1);

  clock->Advance(1s);
  EXPECT_EQ(clock->Pending(), 0u);
  auto retried = get(*m, "a.example");
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(acme->issued, 1);
  EXPECT_EQ(acme->authorizations, 2);
}

TEST_F(ManagerTest, HostPolicyAndNameForms) {
  auto m = newManager();
  m->HostPolicy = HostWhitelist({"a.example", "Upper.Example"});
  struct Case {
    const char* name;
    const char* want;     // null: allowed
    const char* fileKey;  // where it is stored when allowed
  } cases[] = {
      {"b.example", "acme/autocert: host not configured", nullptr},
      {"A.EXAMPLE", "acme/autocert: host not configured", nullptr},
      {"a.example.", nullptr, "a.example"},
      {"Upper.Example", nullptr, "Upper.Example"},
  };
  for (const auto& c : cases) {
    auto got = get(*m, c.name);
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_TRUE(exists(c.fileKey)) << c.name;
    }
  }
  EXPECT_EQ(acme->issued, 2);
  EXPECT_FALSE(exists("a.example."));
}

TEST_F(ManagerTest, CacheFailuresOnReadFailAndOnWriteServe) {
  // Unreadable: the handshake fails and nothing is issued.
  WriteAll(tmp.path() + "/plainfile", "x");
  auto broken = newManager();
  broken->Cache = std::make_shared<DirCache>(tmp.path() + "/plainfile");
  auto got = get(*broken, "a.example");
  ASSERT_FALSE(got);
  EXPECT_FALSE(IsCacheMiss(got.error()));
  EXPECT_EQ(acme->authorizations, 0);

  // Unwritable (a directory where even root cannot create files): the new
  // certificate is still served, from memory.
  // (The account key cannot be stored there either, so the client has one.)
  acme->SetKey(std::move(*GenerateECDSAP256()));
  auto m = newManager();
  m->Cache = std::make_shared<DirCache>("/proc/self");
  auto served = get(*m, "a.example");
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(get(*m, "a.example")->get(), served->get());
  EXPECT_EQ(acme->issued, 1);
  EXPECT_FALSE(std::filesystem::exists("/proc/self/a.example"));
}

TEST_F(ManagerTest, WaitersGiveUpAtTheirDeadline) {
  auto m = newManager();
  acme->Hold();
  platform::Result<CertificatePtr> creator;
  std::thread t([&] { creator = get(*m, "a.example"); });
  while (acme->authorizations == 0) std::this_thread::sleep_for(1ms);
  auto deadline = Context::WithTimeout(Context::Background(), 30ms);
  auto waiter = get(*m, "a.example", deadline.ctx);
  deadline.cancel();
  ASSERT_FALSE(waiter);
  EXPECT_TRUE(waiter.error().Is(ErrDeadlineExceeded())) << waiter.error().message();
  acme->Open();
  t.join();
  ASSERT_TRUE(creator) << creator.error().message();
}

TEST_F(ManagerTest, TokenCertificatesFromMemoryAndSharedCache) {
  auto m = newManager();
  EVPKeyPtr key = std::move(*GenerateECDSAP256());
  const std::string name = "abc.def.acme.invalid";
  auto token = std::make_shared<Certificate>();
  X509Ptr x = ca.Issue(key.get(), {{name}, ""});
  token->der.push_back(CertificateDER(x.get()));
  token->chain.push_back(std::move(x));
  token->key = Share(key.get());
  m->putCertToken(Context::Background(), name, token);

  auto got = get(*m, name);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), token.get());
  auto other = newManager();
  auto shared = get(*other, name);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ((*shared)->der, token->der);
  EXPECT_EQ(acme->authorizations, 0);
}

TEST_F(ManagerTest, VerifyWalksTheChallengeTypes) {
  struct Case {
    const char* name;
    std::string status;
    std::vector<std::string> offered;
    std::vector<std::string> validating;
    bool http01;
    const char* want;  // null: issued
    std::vector<std::string> accepted;
    int authorizations;
  } cases[] = {
      {"already valid", "valid", {"tls-sni-02"}, {}, false, nullptr, {}, 1},
      {"first type works",
       "pending",
       {"http-01", "tls-sni-02"},
       {"tls-sni-02"},
       true,
       nullptr,
       {"tls-sni-02"},
       1},
      {"falls back to http-01",
       "pending",
       {"tls-sni-01", "http-01"},
       {"http-01"},
       true,
       nullptr,
       {"tls-sni-01", "http-01"},
       2},
      {"no http-01 without handler",
       "pending",
       {"tls-sni-02", "tls-sni-01", "http-01"},
       {"http-01"},
       false,
       "acme/autocert: unable to authorize \"a.example\"; tried [\"tls-sni-02\" \"tls-sni-01\"]",
       {"tls-sni-02", "tls-sni-01"},
       3},
      {"nothing offered fits",
       "pending",
       {"dns-01"},
       {},
       true,
       "acme/autocert: unable to authorize \"a.example\"; tried [\"tls-sni-02\" \"tls-sni-01\" "
       "\"http-01\"]",
       {},
       1},
      {"invalid",
       "invalid",
       {"tls-sni-02"},
       {},
       true,
       "acme/autocert: invalid authorization \"https://ca.test/authz/1\"",
       {},
       1},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeAcme>(ca);
    fake->authzStatus = c.status;
    fake->offeredChallenges = c.offered;
    fake->validatingTypes = c.validating;
    auto m = newManager();
    m->Cache = nullptr;
    m->Client = fake;
    if (c.http01) m->enableHTTP01();
    auto got = get(*m, "a.example");
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    }
    EXPECT_EQ(fake->accepted, c.accepted) << c.name;
    EXPECT_EQ(fake->authorizations, c.authorizations) << c.name;
  }
}

TEST_F(ManagerTest, AccountRegistration) {
  auto m = newManager();
  m->Email = "ops@example.com";
  acme->registerStatus = 500;
  auto failed = m->acmeClient(Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "registration refused");
  // Retried at the next use, with the key already in place.
  EVP_PKEY* key = acme->Key();
  ASSERT_NE(key, nullptr);
  acme->registerStatus = 409;  // already registered
  ASSERT_TRUE(m->acmeClient(Context::Background()));
  ASSERT_TRUE(m->acmeClient(Context::Background()));
  EXPECT_EQ(acme->registrations, 2);
  EXPECT_EQ(acme->Key(), key);

  // The stored account key is the one the client got.
  std::string_view rest;
  auto block = PemDecode(file("acme_account.key"), &rest);
  ASSERT_TRUE(block);
  EXPECT_EQ(EVP_PKEY_eq(parsePrivateKey(block->bytes)->get(), key), 1);

  WriteAll(cache->dir() + "/acme_account.key", PemOf(ca.cert()));
  auto other = newManager();
  other->Client = std::make_shared<FakeAcme>(ca);
  EXPECT_EQ(other->acmeClient(Context::Background()).error().message(),
            "acme/autocert: invalid account key found in cache");
}

TEST(HttpTokenCacheKey, LastPathElement) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/.well-known/acme-challenge/tok", "http-01-tok"},
      {"/.well-known/acme-challenge/tok/", "http-01-tok"},
      {"tok", "http-01-tok"},
      {"", "http-01-."},
      {"///", "http-01-/"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpTokenCacheKey(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace zolt::autocert
