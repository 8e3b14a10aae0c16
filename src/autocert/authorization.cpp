// The ACME account and the proof of control of a domain: the manager's
// steps between "a certificate is needed" and "ask the CA to issue it".
#include <system_error>

#include "autocert/keys.h"
#include "autocert/manager.h"
#include "autocert/pem.h"
#include "autocert/remote_acme_client.h"
#include "platform/gofmt.h"

namespace zolt::autocert {

namespace {

constexpr char kAccountKey[] = "acme_account.key";
constexpr char kChallengePath[] = "/.well-known/acme-challenge/";

// A list printed the way %q prints it: ["a" "b"].
std::string quoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += platform::Quote(items[i]);
  }
  return out + "]";
}

// Cleanups remove tokens on a task of their own, so verify's caller does
// not wait for the cache.
void inBackground(BackgroundThreads& threads, std::function<void()> fn) {
  auto fallback = fn;
  try {
    threads.Start(std::move(fn));
  } catch (const std::system_error&) {
    fallback();
  }
}

}  // namespace

const Challenge* pickChallenge(const std::string& typ, const std::vector<Challenge>& chal) {
  for (const auto& c : chal) {
    if (c.Type == typ) return &c;
  }
  return nullptr;
}

std::string httpTokenCacheKey(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::string_view base = p;
  if (p.empty()) {
    base = ".";
  } else if (p != "/") {
    size_t slash = p.rfind('/');
    if (slash != std::string_view::npos) base = p.substr(slash + 1);
  }
  return "http-01-" + std::string(base);
}

platform::Result<EVPKeyPtr> Manager::accountKey(const Context& ctx) {
  if (!Cache) return GenerateECDSAP256();
  // Made once for every proxy over the cache: the others wait and read it.
  auto held = Cache->Lock(ctx, kAccountKey);
  if (!held) return platform::Fail(held.error());
  auto data = Cache->Get(ctx, kAccountKey);
  if (!data) {
    if (!IsCacheMiss(data.error())) return platform::Fail(data.error());
    auto key = GenerateECDSAP256();
    if (!key) return key;
    std::string pem;
    if (auto st = encodeECDSAKey(pem, key->get()); !st) return platform::Fail(st.error());
    if (auto st = Cache->Put(ctx, kAccountKey, pem); !st) return platform::Fail(st.error());
    return key;
  }
  std::string_view rest;
  auto block = PemDecode(*data, &rest);
  if (!block || block->type.find("PRIVATE") == std::string::npos) {
    return platform::Fail("acme/autocert: invalid account key found in cache");
  }
  return parsePrivateKey(block->bytes);
}

platform::Result<std::shared_ptr<AcmeClient>> Manager::acmeClient(const Context& ctx) {
  if (auto st = clientMu_.Lock(ctx); !st) return platform::Fail(st.error());
  CtxLockGuard clientLock(clientMu_);
  if (client_) return client_;
  std::shared_ptr<AcmeClient> c = Client;
  if (!c) {
    // No client of the creator's: the public CA, trusted through the
    // system's store since no pool was given.
    c = std::make_shared<RemoteAcmeClient>(std::make_shared<HttpsTransport>(std::nullopt));
  }
  if (!c->Key()) {
    auto key = accountKey(ctx);
    if (!key) return platform::Fail(key.error());
    c->SetKey(std::move(*key));
  }
  Account account;
  if (!Email.empty()) account.Contact.push_back("mailto:" + Email);
  auto reg = c->Register(ctx, account, Prompt);
  // 409: the key is registered already, which is as good as a new account.
  if (!reg && reg.error().httpStatus != 409) return platform::Fail(reg.error().error);
  client_ = c;
  return c;
}

void Manager::enableHTTP01() {
  shared_->tokensMu.Lock();
  CtxLockGuard g(shared_->tokensMu);
  shared_->tryHTTP01 = true;
}

platform::Status Manager::verify(const Context& ctx, AcmeClient& client,
                                 const std::string& domain) {
  std::vector<std::string> types{"tls-sni-02", "tls-sni-01"};
  {
    if (auto st = shared_->tokensMu.RLock(ctx); !st) return st;
    CtxReadGuard g(shared_->tokensMu);
    if (shared_->tryHTTP01) types.push_back("http-01");
  }

  // Every kept cleanup runs on the way out, the most recent first.
  struct Cleanups {
    std::vector<Cleanup> fns;
    ~Cleanups() {
      for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
    }
  } cleanups;

  // Each attempt gets a fresh authorization and moves on to the next
  // challenge type, so a domain gets at most one attempt per type.
  size_t next = 0;
  for (;;) {
    auto authz = client.Authorize(ctx, domain);
    if (!authz) return platform::Fail(authz.error());
    if (authz->Status == "valid") return {};
    if (authz->Status == "invalid") {
      return platform::Fail("acme/autocert: invalid authorization " + platform::Quote(authz->URI));
    }
    const Challenge* chal = nullptr;
    while (!chal && next < types.size()) chal = pickChallenge(types[next++], authz->Challenges);
    if (!chal) {
      return platform::Fail("acme/autocert: unable to authorize " + platform::Quote(domain) +
                            "; tried " + quoteList(types));
    }
    auto cleanup = fulfill(ctx, client, *chal);
    if (!cleanup) continue;
    cleanups.fns.push_back(std::move(*cleanup));
    if (!client.Accept(ctx, *chal)) continue;
    if (client.WaitAuthorization(ctx, authz->URI)) return {};
  }
}

platform::Result<Manager::Cleanup> Manager::fulfill(const Context& ctx, AcmeClient& client,
                                                    const Challenge& chal) {
  std::shared_ptr<Shared> shared = shared_;
  std::shared_ptr<autocert::Cache> cache = Cache;
  if (chal.Type == "tls-sni-01" || chal.Type == "tls-sni-02") {
    auto token = chal.Type == "tls-sni-01" ? client.TLSSNI01ChallengeCert(chal.Token)
                                           : client.TLSSNI02ChallengeCert(chal.Token);
    if (!token) return platform::Fail(token.error());
    putCertToken(ctx, token->name, token->cert);
    std::string name = token->name;
    return Cleanup([shared, cache, name] {
      inBackground(shared->cleanups,
                   [shared, cache, name] { deleteCertToken(shared, cache, name); });
    });
  }
  if (chal.Type == "http-01") {
    auto resp = client.HTTP01ChallengeResponse(chal.Token);
    if (!resp) return platform::Fail(resp.error());
    std::string path = kChallengePath + chal.Token;
    putHTTPToken(ctx, path, *resp);
    return Cleanup([shared, cache, path] {
      inBackground(shared->cleanups,
                   [shared, cache, path] { deleteHTTPToken(shared, cache, path); });
    });
  }
  return platform::Fail("acme/autocert: unknown challenge type " + platform::Quote(chal.Type));
}

void Manager::putCertToken(const Context& ctx, const std::string& name, CertificatePtr cert) {
  Shared& sh = *shared_;
  if (!sh.tokensMu.Lock(ctx)) return;  // the challenge cannot be answered in time anyway
  CtxLockGuard g(sh.tokensMu);
  sh.certTokens[name] = cert;
  // Best effort: this manager answers from memory; the cache lets others
  // sharing it answer too.
  (void)cachePut(ctx, name, *cert);
}

void Manager::deleteCertToken(const std::shared_ptr<Shared>& shared,
                              const std::shared_ptr<autocert::Cache>& cache,
                              const std::string& name) {
  shared->tokensMu.Lock();
  CtxLockGuard g(shared->tokensMu);
  shared->certTokens.erase(name);
  // A token left in the cache is never read again: every challenge has a
  // new token.
  if (cache) (void)cache->Delete(Context::Background(), name);
}

void Manager::putHTTPToken(const Context& ctx, const std::string& path,
                           const std::string& keyAuth) {
  Shared& sh = *shared_;
  if (!sh.tokensMu.Lock(ctx)) return;
  CtxLockGuard g(sh.tokensMu);
  sh.httpTokens[path] = keyAuth;
  if (Cache) (void)Cache->Put(ctx, httpTokenCacheKey(path), keyAuth);
}

void Manager::deleteHTTPToken(const std::shared_ptr<Shared>& shared,
                              const std::shared_ptr<autocert::Cache>& cache,
                              const std::string& path) {
  shared->tokensMu.Lock();
  CtxLockGuard g(shared->tokensMu);
  shared->httpTokens.erase(path);
  if (cache) (void)cache->Delete(Context::Background(), httpTokenCacheKey(path));
}

platform::Result<std::string> Manager::httpToken(const Context& ctx, const std::string& path) {
  Shared& sh = *shared_;
  if (auto st = sh.tokensMu.RLock(ctx); !st) return platform::Fail(st.error());
  CtxReadGuard g(sh.tokensMu);
  if (auto it = sh.httpTokens.find(path); it != sh.httpTokens.end()) return it->second;
  if (!Cache) return platform::Fail("acme/autocert: no token at " + platform::Quote(path));
  return Cache->Get(ctx, httpTokenCacheKey(path));
}

}  // namespace zolt::autocert
