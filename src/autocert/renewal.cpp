/*
 * Keeps the certificates of a manager's domains renewed. A domain gets one domainRenewal, created
 * by goRenew through Manager::renew; its timer runs renew(), which calls do_() and then arms the
 * next timer after success and failure alike. do_() either adopts a fresher certificate from the
 * cache or has one issued, stores it and swaps it into the manager's state under stateMu. Timer
 * callbacks hold the ManagerLife weakly and check it before they touch the manager.
 * TryDomainRenewal runs the same do_() on demand and leaves the timer as it is.
 */
#include "autocert/renewal.h"

#include "autocert/keys.h"
#include "autocert/locked_math_rand.h"
#include "autocert/manager.h"
#include "autocert/valid_cert.h"
#include "metrics/metrics.h"

namespace zolt::autocert {

using namespace std::chrono_literals;

namespace {

// Spreads the renewals of many domains.
constexpr std::chrono::nanoseconds kMaxJitter = 1h;
// After a failed timed renewal: this plus up to as much again.
constexpr std::chrono::nanoseconds kRetryDelay = 30min;

std::chrono::nanoseconds draw(std::chrono::nanoseconds below) {
  return std::chrono::nanoseconds(lockedMathRand::Instance().int63n(below.count()));
}

}  // namespace

platform::Result<std::chrono::system_clock::time_point> NotAfter(X509* leaf) {
  if (!leaf) return platform::Fail("acme/autocert: missing certificate");
  auto t = Asn1TimeToUnix(X509_get0_notAfter(leaf));
  if (!t) return platform::Fail(t.error());
  return std::chrono::system_clock::time_point(std::chrono::seconds(*t));
}

domainRenewal::domainRenewal(Manager* manager, std::string name, EVPKeyPtr k,
                             std::weak_ptr<ManagerLife> life)
    : m(manager), domain(std::move(name)), key(std::move(k)), life_(std::move(life)) {}

// With 90 days left and a renewBefore() of 720h the delay is 60 days less the jitter of up to 1h.
// A certificate already inside the renewal window gives 0, so its timer fires at once.
std::chrono::nanoseconds domainRenewal::next(std::chrono::system_clock::time_point exp) const {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(exp - m->now()) - m->renewBefore() -
           draw(kMaxJitter);
  return std::max(d, std::chrono::nanoseconds(0));
}

void domainRenewal::start(std::chrono::system_clock::time_point exp) {
  std::lock_guard<std::mutex> g(timerMu);
  if (timer) return;
  arm(next(exp));
}

// The callback owns the domainRenewal through self but holds the manager's life weakly, so a timer
// that fires late finds no manager and returns. The shared lock on life->mu stays held through
// renew(), which keeps m valid there.
void domainRenewal::arm(std::chrono::nanoseconds d) {
  timer = true;
  std::weak_ptr<ManagerLife> weak = life_;
  std::shared_ptr<domainRenewal> self = shared_from_this();
  m->shared_->clock->AfterFunc(d, [weak, self] {
    std::shared_ptr<ManagerLife> life = weak.lock();
    if (!life) return;
    std::shared_lock<std::shared_mutex> alive(life->mu);
    if (!life->m) return;
    self->renew();
  });
}

void domainRenewal::renew() {
  platform::Result<std::chrono::nanoseconds> done;
  {
    std::lock_guard<std::mutex> g(timerMu);
    if (!timer) return;
    std::shared_ptr<ManagerLife> life = life_.lock();
    auto [ctx, cancel] =
        Context::WithTimeout(life ? life->ctx : Context::Background(), Manager::kRenewalTimeout);
    CancelGuard cancelOnReturn(cancel);
    done = do_(ctx);
    metrics::CountCertificateRenewal(done.has_value());
    // The error of a timed run goes nowhere: it is tried again later, and
    // the old certificate is served meanwhile.
    arm(done ? *done : kRetryDelay + draw(kRetryDelay));
  }
  // Called once timerMu is released, so the callback does not run under that lock. A failed run is
  // not announced.
  if (done) m->renewed(domain);
}

platform::Result<std::chrono::nanoseconds> domainRenewal::do_(const Context& ctx) {
  // One renewal at a time among the proxies over the same cache; held until
  // the new certificate is stored.
  auto held = m->cacheLock(ctx, domain);
  if (!held) return platform::Fail(held.error());
  // Someone else (another manager or process over the same cache) may have
  // renewed already: take that certificate without asking the CA.
  if (auto cached = m->cacheGet(ctx, domain)) {
    auto exp = NotAfter((*cached)->leaf());
    if (exp) {
      auto delay = next(*exp);
      // With a renewBefore() of 720h the bar is 721h. A cached certificate with 90 days (2160h)
      // left gives at least 1439h and is adopted; one with 50 days (1200h) left gives at most
      // 480h, so a new one is ordered.
      if (delay > m->renewBefore() + 1h && canSign((*cached)->key.get())) {
        auto s = std::make_shared<certState>(Share((*cached)->key.get()));
        std::vector<X509Ptr> chain;
        for (const auto& x : (*cached)->chain) chain.push_back(Share(x.get()));
        s->fill((*cached)->der, std::move(chain));
        updateState(std::move(s));
        return delay;
      }
    }
  }

  // A run of TryDomainRenewal may overlap a timed one and adopt a key.
  EVPKeyPtr k;
  {
    if (auto st = m->shared_->stateMu.Lock(ctx); !st) return platform::Fail(st.error());
    CtxLockGuard stateLock(m->shared_->stateMu);
    // A handle of its own lets stateMu go before the exchange with the CA, which can take long.
    k = Share(key.get());
  }
  auto issued = m->authorizedCert(ctx, k.get(), domain);
  if (!issued) return platform::Fail(issued.error());
  auto s = std::make_shared<certState>(std::move(k));
  s->fill(std::move(issued->der), std::move(issued->chain));
  auto record = s->tlscert();
  if (!record) return platform::Fail(record.error());
  // A certificate that cannot be kept is not used either.
  if (auto st = m->cachePut(ctx, domain, **record); !st) return platform::Fail(st.error());
  auto exp = NotAfter(s->leaf.get());
  if (!exp) return platform::Fail(exp.error());
  updateState(s);
  return next(*exp);
}

void domainRenewal::updateState(std::shared_ptr<certState> state) {
  m->shared_->stateMu.Lock();
  CtxLockGuard stateLock(m->shared_->stateMu);
  // Has to precede the move below, which leaves state empty. Key and map entry change under one
  // lock, so they stay a pair.
  key = Share(state->key.get());
  m->shared_->state[domain] = std::move(state);
}

std::chrono::nanoseconds Manager::renewBefore() const {
  // A setting of one hour or less, zero included, selects 720h (30 days).
  if (RenewBefore > 1h) return RenewBefore;
  return 720h;
}

void Manager::renew(const std::string& domain, EVP_PKEY* key,
                    std::chrono::system_clock::time_point exp) {
  // renewalMu_ comes before timerMu, which start() takes. A known domain returns before start(),
  // so this does not wait for a timed run that is holding timerMu.
  std::lock_guard<std::mutex> g(renewalMu_);
  // A domain keeps its one timer; its key follows the adopted certificates.
  if (renewal_.count(domain) != 0) return;
  auto dr = std::make_shared<domainRenewal>(this, domain, Share(key), life_);
  renewal_[domain] = dr;
  dr->start(exp);
}

void Manager::goRenew(const std::string& domain, EVP_PKEY* key, X509* leaf) {
  auto exp = NotAfter(leaf);
  if (!exp) return;  // a validated leaf always has its end of validity
  // The released reference moves to a shared_ptr, so copies of the callback share it and the last
  // one frees the key.
  std::shared_ptr<EVP_PKEY> k(Share(key).release(), EVP_PKEY_free);
  std::weak_ptr<ManagerLife> weak = life_;
  auto when = *exp;
  shared_->clock->AfterFunc(std::chrono::nanoseconds(0), [weak, domain, k, when] {
    std::shared_ptr<ManagerLife> life = weak.lock();
    if (!life) return;
    std::shared_lock<std::shared_mutex> alive(life->mu);
    if (life->m) life->m->renew(domain, k.get(), when);
  });
}

Manager::DomainRenewal Manager::TryDomainRenewal(const std::string& domain) {
  // Reported as the time left while no certificate has been read; being an hour beyond
  // RenewBefore, it does not look due.
  const auto unknown = RenewBefore + std::chrono::hours(1);
  std::shared_ptr<domainRenewal> dr;
  {
    std::lock_guard<std::mutex> g(renewalMu_);
    if (auto it = renewal_.find(domain); it != renewal_.end()) dr = it->second;
  }
  if (!dr) return {false, unknown, {}};

  auto [ctx, cancel] = Context::WithTimeout(life_->ctx, kRenewalTimeout);
  CancelGuard cancelOnReturn(cancel);
  auto cached = cacheGet(ctx, domain);
  if (!cached) return {false, unknown, platform::Fail(cached.error())};
  auto exp = NotAfter((*cached)->leaf());
  if (!exp) return {false, unknown, platform::Fail(exp.error())};
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*exp - now());
  if (left > RenewBefore) return {false, left, {}};
  // The pending timer is not moved. When it fires it normally finds the new certificate in the
  // cache, adopts it and arms the next run. left still describes the certificate that was
  // replaced.
  auto done = dr->do_(ctx);
  if (!done) return {false, left, platform::Fail(done.error())};
  return {true, left, {}};
}

void Manager::SetOnRenewed(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> g(onRenewedMu_);
  onRenewed_ = std::move(fn);
}

void Manager::renewed(const std::string& domain) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard<std::mutex> g(onRenewedMu_);
    // Copied so that the callback runs without onRenewedMu_ and may itself call SetOnRenewed.
    fn = onRenewed_;
  }
  if (fn) fn(domain);
}

}  // namespace zolt::autocert
