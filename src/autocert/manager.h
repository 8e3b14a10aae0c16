// The certificate manager: which certificate a TLS handshake for a host
// name gets — from memory, from the cache while the stored one is still
// good, or newly issued by an ACME certificate authority.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "autocert/acme_client.h"
#include "autocert/background_threads.h"
#include "autocert/cache.h"
#include "autocert/cert_state.h"
#include "autocert/certificate.h"
#include "autocert/clock.h"
#include "autocert/context.h"
#include "autocert/ctx_mutex.h"
#include "autocert/renewal.h"
#include "http/handler.h"
#include "platform/error.h"

namespace zolt::autocert {

class Listener;

// What the manager is told about a TLS handshake. Only the server name is
// read; context bounds the handshake (Background when the caller has no
// deadline of its own).
struct ClientHello {
  std::string ServerName;
  std::vector<uint16_t> CipherSuites;
  std::vector<uint16_t> SignatureSchemes;
  std::vector<uint16_t> SupportedCurves;
  Context context;
};

// Decides whether a certificate may be obtained for host: success allows.
using HostPolicy = std::function<platform::Status(const Context& ctx, const std::string& host)>;

// Allows every host.
platform::Status defaultHostPolicy(const Context& ctx, const std::string& host);
// Allows exactly the given names (no case folding, no trailing-dot or port
// removal).
HostPolicy HostWhitelist(const std::vector<std::string>& hosts);
// Agrees to any terms of service.
bool AcceptTOS(const std::string& tosURL);

class Manager {
 public:
  // Timers and the validity checks' current time come from clock
  // (a SystemClock of the manager's own when null).
  explicit Manager(std::shared_ptr<Clock> clock = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Settings, filled by the creator before first use.
  std::function<bool(const std::string& tosURL)> Prompt;  // required
  std::shared_ptr<autocert::Cache> Cache;                 // optional
  autocert::HostPolicy HostPolicy;                        // optional: every host allowed
  std::chrono::nanoseconds RenewBefore{0};
  std::shared_ptr<AcmeClient> Client;  // optional until a default client exists
  std::string Email;
  bool ForceRSA = false;

  // A whole handshake's answer may take this long (cache, host policy,
  // authorization and issuance included).
  static constexpr std::chrono::minutes kHandshakeTimeout{5};
  // A failed issuance is answered with "missing certificate" for this long.
  static constexpr std::chrono::minutes kRetryAfterFailure{1};

  // The certificate for hello's server name. Callable from any thread.
  platform::Result<CertificatePtr> GetCertificate(const ClientHello& hello);

  // Answers "/.well-known/acme-challenge/" requests from the token stores
  // (403 when the host policy refuses the Host, 404 without the token) and
  // passes every other request to fallback (handleHTTPRedirect when null).
  // From the first call on, verify offers "http-01". The manager must
  // outlive the handler.
  http::Handler HTTPHandler(http::Handler fallback = nullptr);

  // An HTTPS listener on port 443 for programs that let the manager serve
  // every certificate.
  std::unique_ptr<autocert::Listener> Listener();

  // Replaces HostPolicy while handshakes and challenge requests may read it.
  void SetHostPolicy(autocert::HostPolicy policy);

  // The steps of GetCertificate, in the order it uses them.
  autocert::HostPolicy hostPolicy() const;
  // From memory, else from the cache (ErrCacheMiss when neither has it).
  platform::Result<CertificatePtr> cert(const Context& ctx, const std::string& name);
  platform::Result<CertificatePtr> cacheGet(const Context& ctx, const std::string& key);
  platform::Status cachePut(const Context& ctx, const std::string& key, const Certificate& cert);
  // The cache's lock for key (none without a cache, or for a cache that
  // is not shared).
  platform::Result<std::unique_ptr<CacheLock>> cacheLock(const Context& ctx,
                                                         const std::string& key);
  // The domain's entry and whether this call created it (then the caller
  // holds its write lock and must obtain the certificate).
  platform::Result<std::pair<std::shared_ptr<autocert::certState>, bool>> certState(
      const Context& ctx, const std::string& domain);
  // Obtains and stores the domain's certificate, holding the cache's lock
  // for it meanwhile: a certificate that another proxy over the same cache
  // stored while this one waited is taken as it is.
  platform::Result<CertificatePtr> createCert(const Context& ctx, const std::string& domain);
  // One issuance: the chain (leaf first), validated against key.
  struct IssuedCert {
    std::vector<std::string> der;
    std::vector<X509Ptr> chain;
  };
  platform::Result<IssuedCert> authorizedCert(const Context& ctx, EVP_PKEY* key,
                                              const std::string& domain);

  // The registered ACME client (registering on first use).
  platform::Result<std::shared_ptr<AcmeClient>> acmeClient(const Context& ctx);
  platform::Result<EVPKeyPtr> accountKey(const Context& ctx);
  // Proves control of domain to the CA.
  platform::Status verify(const Context& ctx, AcmeClient& client, const std::string& domain);
  using Cleanup = std::function<void()>;
  platform::Result<Cleanup> fulfill(const Context& ctx, AcmeClient& client, const Challenge& chal);
  void putCertToken(const Context& ctx, const std::string& name, CertificatePtr cert);
  void putHTTPToken(const Context& ctx, const std::string& path, const std::string& keyAuth);
  platform::Result<std::string> httpToken(const Context& ctx, const std::string& path);
  // Lets verify offer the "http-01" challenge (set when an HTTP handler for
  // challenges is mounted).
  void enableHTTP01();

  std::chrono::system_clock::time_point now() const;

  // Renewal. A timed renewal may take this long; so may TryDomainRenewal,
  // so that a CA that never answers cannot hold its caller for ever.
  static constexpr std::chrono::minutes kRenewalTimeout{10};
  // Makes sure a renewal timer runs for domain, whose certificate (with
  // key) expires at exp; a domain that has one keeps it.
  void renew(const std::string& domain, EVP_PKEY* key, std::chrono::system_clock::time_point exp);
  // How long before expiry the timers renew: RenewBefore when it is more
  // than an hour, else 30 days.
  std::chrono::nanoseconds renewBefore() const;
  struct DomainRenewal {
    bool renewed = false;
    std::chrono::nanoseconds timeLeft{0};  // of the certificate before any renewal
    platform::Status err;
  };
  // How long the cached certificate of a held domain still lasts, renewed
  // at once when that is no more than RenewBefore. A domain the manager
  // does not hold reports RenewBefore plus an hour.
  DomainRenewal TryDomainRenewal(const std::string& domain);
  // Called with the domain after every successful timed renewal, on the
  // timer's task: what holds the manager's certificates elsewhere (a TLS
  // listener's table) learns that they changed.
  void SetOnRenewed(std::function<void(const std::string& domain)> fn);

 private:
  friend class domainRenewal;
  // Starts renew as a task of its own.
  void goRenew(const std::string& domain, EVP_PKEY* key, X509* leaf);
  void renewed(const std::string& domain);

  // Everything that timers and cleanup tasks reach, held apart from the
  // manager so that they stay safe when they outlive it (cleanups hold it
  // by reference count; timers weakly, since the clock they wait on is
  // itself held here).
  struct Shared {
    std::shared_ptr<Clock> clock;
    CtxRWMutex stateMu;  // guards state (not the entries' contents)
    std::map<std::string, std::shared_ptr<autocert::certState>> state;

    CtxRWMutex tokensMu;  // guards the three fields below
    bool tryHTTP01 = false;
    std::map<std::string, std::string> httpTokens;
    std::map<std::string, CertificatePtr> certTokens;

    // Token removals under way; last, so that they end before the rest.
    BackgroundThreads cleanups;
  };
  static void deleteCertToken(const std::shared_ptr<Shared>& shared,
                              const std::shared_ptr<autocert::Cache>& cache,
                              const std::string& name);
  static void deleteHTTPToken(const std::shared_ptr<Shared>& shared,
                              const std::shared_ptr<autocert::Cache>& cache,
                              const std::string& path);

  std::shared_ptr<Shared> shared_;
  mutable std::mutex hostPolicyMu_;  // guards HostPolicy once the manager is in use
  std::shared_ptr<ManagerLife> life_;
  std::mutex renewalMu_;  // guards renewal_
  std::map<std::string, std::shared_ptr<domainRenewal>> renewal_;
  std::mutex onRenewedMu_;
  std::function<void(const std::string&)> onRenewed_;
  CtxRWMutex clientMu_;  // held across account set-up and registration
  std::shared_ptr<AcmeClient> client_;
};

// The first challenge of exactly type typ, or null.
const Challenge* pickChallenge(const std::string& typ, const std::vector<Challenge>& chal);
// "http-01-" plus the last element of the challenge path.
std::string httpTokenCacheKey(const std::string& path);

}  // namespace zolt::autocert
