#include "autocert/manager.h"

#include <set>

#include "autocert/cache_entry.h"
#include "autocert/keys.h"
#include "autocert/valid_cert.h"
#include "platform/gofmt.h"
#include "platform/strings.h"

namespace zolt::autocert {

platform::Status defaultHostPolicy(const Context&, const std::string&) {
  return {};
}

HostPolicy HostWhitelist(const std::vector<std::string>& hosts) {
  auto allowed = std::make_shared<const std::set<std::string>>(hosts.begin(), hosts.end());
  return [allowed](const Context&, const std::string& host) -> platform::Status {
    if (allowed->count(host) == 0) return platform::Fail("acme/autocert: host not configured");
    return {};
  };
}

bool AcceptTOS(const std::string&) {
  return true;
}

Manager::Manager(std::shared_ptr<Clock> clock)
    : shared_(std::make_shared<Shared>()), life_(std::make_shared<ManagerLife>()) {
  shared_->clock = clock ? std::move(clock) : std::make_shared<SystemClock>();
  life_->m = this;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  life_->ctx = std::move(ctx);
  life_->cancel = std::move(cancel);
}

Manager::~Manager() {
  // Renewals under way give up their waits; the lock then waits for them
  // to let go of the manager.
  life_->cancel();
  std::unique_lock<std::shared_mutex> g(life_->mu);
  life_->m = nullptr;
}

std::chrono::system_clock::time_point Manager::now() const {
  return shared_->clock->Now();
}

void Manager::SetHostPolicy(autocert::HostPolicy policy) {
  std::lock_guard<std::mutex> g(hostPolicyMu_);
  HostPolicy = std::move(policy);
}

HostPolicy Manager::hostPolicy() const {
  std::lock_guard<std::mutex> g(hostPolicyMu_);
  if (HostPolicy) return HostPolicy;
  return defaultHostPolicy;
}

platform::Result<CertificatePtr> Manager::GetCertificate(const ClientHello& hello) {
  if (!Prompt) return platform::Fail("acme/autocert: Manager.Prompt not set");
  std::string name = hello.ServerName;
  if (name.empty()) return platform::Fail("acme/autocert: missing server name");
  size_t first = name.find_first_not_of('.');
  size_t last = name.find_last_not_of('.');
  if (first == std::string::npos ||
      std::string_view(name).substr(first, last - first + 1).find('.') == std::string_view::npos) {
    return platform::Fail("acme/autocert: server name component count invalid");
  }
  if (name.find_first_of("/\\") != std::string::npos) {
    return platform::Fail("acme/autocert: server name contains invalid character");
  }

  auto [ctx, cancel] = Context::WithTimeout(hello.context, kHandshakeTimeout);
  CancelGuard cancelOnReturn(cancel);

  // A CA asking for a challenge's token certificate.
  if (platform::HasSuffix(name, ".acme.invalid")) {
    Shared& sh = *shared_;
    if (auto st = sh.tokensMu.RLock(ctx); !st) return platform::Fail(st.error());
    CtxReadGuard tokensLock(sh.tokensMu);
    if (auto it = sh.certTokens.find(name); it != sh.certTokens.end()) return it->second;
    if (auto c = cacheGet(ctx, name)) return c;
    return platform::Fail("acme/autocert: no token cert for " + platform::Quote(name));
  }

  if (name.back() == '.') name.pop_back();
  auto c = cert(ctx, name);
  if (c) return c;
  if (!IsCacheMiss(c.error())) return c;

  // First sight of this domain.
  if (auto st = hostPolicy()(ctx, name); !st) return platform::Fail(st.error());
  return createCert(ctx, name);
}

platform::Result<CertificatePtr> Manager::cert(const Context& ctx, const std::string& name) {
  Shared& sh = *shared_;
  if (auto st = sh.stateMu.Lock(ctx); !st) return platform::Fail(st.error());
  if (auto it = sh.state.find(name); it != sh.state.end()) {
    std::shared_ptr<autocert::certState> s = it->second;
    sh.stateMu.Unlock();
    // Waits while the entry's creator still obtains the certificate.
    if (auto st = s->RLock(ctx); !st) return platform::Fail(st.error());
    CtxReadGuard entryLock(s->RLocker());
    return s->tlscert();
  }
  // Held across the cache read: reads for domains not yet in memory happen
  // one at a time, so two of them never both install an entry.
  CtxLockGuard stateLock(sh.stateMu);
  auto c = cacheGet(ctx, name);
  if (!c) return c;
  if (!canSign((*c)->key.get())) return platform::Fail("acme/autocert: private key cannot sign");
  auto s = std::make_shared<autocert::certState>(Share((*c)->key.get()));
  std::vector<X509Ptr> chain;
  for (const auto& x : (*c)->chain) chain.push_back(Share(x.get()));
  s->fill((*c)->der, std::move(chain));
  sh.state[name] = std::move(s);
  goRenew(name, (*c)->key.get(), (*c)->leaf());
  return c;
}

platform::Result<CertificatePtr> Manager::cacheGet(const Context& ctx, const std::string& key) {
  if (!Cache) return platform::Fail(ErrCacheMiss());
  auto data = Cache->Get(ctx, key);
  if (!data) return platform::Fail(data.error());
  return parseCacheEntry(key, *data, now());
}

platform::Status Manager::cachePut(const Context& ctx, const std::string& key,
                                   const Certificate& cert) {
  if (!Cache) return {};
  auto entry = encodeCacheEntry(cert);
  if (!entry) return platform::Fail(entry.error());
  return Cache->Put(ctx, key, *entry);
}

platform::Result<std::unique_ptr<CacheLock>> Manager::cacheLock(const Context& ctx,
                                                                const std::string& key) {
  if (!Cache) return std::unique_ptr<CacheLock>();
  return Cache->Lock(ctx, key);
}

platform::Result<std::pair<std::shared_ptr<certState>, bool>> Manager::certState(
    const Context& ctx, const std::string& domain) {
  Shared& sh = *shared_;
  if (auto st = sh.stateMu.Lock(ctx); !st) return platform::Fail(st.error());
  CtxLockGuard stateLock(sh.stateMu);
  if (auto it = sh.state.find(domain); it != sh.state.end()) {
    return std::make_pair(it->second, false);
  }
  auto key = ForceRSA ? GenerateRSA(2048) : GenerateECDSAP256();
  if (!key) return platform::Fail(key.error());
  auto s = std::make_shared<autocert::certState>(std::move(*key));
  s->locked = true;
  // A brand-new entry: nobody else can hold its lock yet.
  s->TryLock();
  sh.state[domain] = s;
  return std::make_pair(std::move(s), true);
}

platform::Result<CertificatePtr> Manager::createCert(const Context& ctx,
                                                     const std::string& domain) {
  auto entry = certState(ctx, domain);
  if (!entry) return platform::Fail(entry.error());
  auto [s, created] = std::move(*entry);
  if (!created) {
    // Another task obtains this certificate: wait for its outcome.
    if (auto st = s->RLock(ctx); !st) return platform::Fail(st.error());
    CtxReadGuard entryLock(s->RLocker());
    return s->tlscert();
  }

  CtxLockGuard entryLock(s->RLocker());
  s->locked = false;
  // Another proxy over the same cache may be ordering this certificate:
  // wait for it, then take what it stored instead of ordering again.
  auto held = cacheLock(ctx, domain);
  if (held) {
    if (auto cached = cacheGet(ctx, domain); cached && canSign((*cached)->key.get())) {
      s->key = Share((*cached)->key.get());
      std::vector<X509Ptr> chain;
      for (const auto& x : (*cached)->chain) chain.push_back(Share(x.get()));
      s->fill((*cached)->der, std::move(chain));
      goRenew(domain, s->key.get(), s->leaf.get());
      return s->tlscert();
    }
  }
  auto issued = held ? authorizedCert(ctx, s->key.get(), domain)
                     : platform::Result<IssuedCert>(platform::Fail(held.error()));
  if (!issued) {
    // Until the timer removes the failed entry, handshakes for the domain
    // fail fast with "missing certificate" instead of hammering the CA.
    // The timer holds the manager's state weakly: a manager that is gone
    // has nothing left to clean up.
    std::weak_ptr<Shared> weak = shared_;
    std::shared_ptr<autocert::certState> failed = s;
    shared_->clock->AfterFunc(kRetryAfterFailure, [weak, failed, domain] {
      std::shared_ptr<Shared> shared = weak.lock();
      if (!shared) return;
      shared->stateMu.Lock();
      CtxLockGuard stateLock(shared->stateMu);
      auto it = shared->state.find(domain);
      // Only the failed entry goes; one that replaced it is someone else's.
      if (it == shared->state.end() || it->second != failed) return;
      if (!validCert(domain, failed->cert, failed->key.get(), shared->clock->Now())) {
        shared->state.erase(it);
      }
    });
    return platform::Fail(issued.error());
  }
  s->fill(std::move(issued->der), std::move(issued->chain));
  goRenew(domain, s->key.get(), s->leaf.get());
  auto record = s->tlscert();
  // Stored before the lock goes, so that whoever waited for it finds it. A
  // certificate that cannot be stored is still served from memory; it is
  // only lost at the next start.
  if (record) (void)cachePut(ctx, domain, **record);
  return record;
}

platform::Result<Manager::IssuedCert> Manager::authorizedCert(const Context& ctx, EVP_PKEY* key,
                                                              const std::string& domain) {
  auto client = acmeClient(ctx);
  if (!client) return platform::Fail(client.error());
  if (auto st = verify(ctx, **client, domain); !st) return platform::Fail(st.error());
  auto csr = certRequest(key, domain);
  if (!csr) return platform::Fail(csr.error());
  auto der = (*client)->CreateCert(ctx, *csr, std::chrono::seconds(0), true);
  if (!der) return platform::Fail(der.error());
  auto chain = validCert(domain, *der, key, now());
  if (!chain) return platform::Fail(chain.error());
  return IssuedCert{std::move(*der), std::move(*chain)};
}

}  // namespace zolt::autocert
