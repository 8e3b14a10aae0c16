// The renewal timer of one domain held by the certificate manager: it fires
// some time before the certificate expires, obtains a new certificate with
// the same private key (or adopts a fresher one that another manager left
// in the cache), replaces the manager's in-memory entry and the cache file.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "autocert/cert_state.h"
#include "autocert/context.h"
#include "autocert/ossl.h"
#include "platform/error.h"

namespace zolt::autocert {

class Manager;

// What timers and tasks that may outlive their manager hold: they find out
// whether it is still there, and while they use it (shared side of mu) it
// cannot go. ctx ends when the manager goes, cutting their waits short.
struct ManagerLife {
  std::shared_mutex mu;
  Manager* m = nullptr;  // null once the manager is gone
  Context ctx;
  std::function<void()> cancel;
};

class domainRenewal : public std::enable_shared_from_this<domainRenewal> {
 public:
  domainRenewal(Manager* m, std::string domain, EVPKeyPtr key, std::weak_ptr<ManagerLife> life);

  // Arms the timer for the certificate expiring at exp, unless it is armed.
  void start(std::chrono::system_clock::time_point exp);
  // The timer's run: one renewal under a 10-minute deadline, then the next
  // timer (the new certificate's time, or a retry 30 to 60 minutes later).
  void renew();
  // One renewal; the delay until the next one.
  platform::Result<std::chrono::nanoseconds> do_(const Context& ctx);
  // From now until exp, less the effective renew-before and a fresh
  // jitter; never negative.
  std::chrono::nanoseconds next(std::chrono::system_clock::time_point exp) const;
  // Makes state the manager's entry for the domain and its key the one the
  // next issuance uses.
  void updateState(std::shared_ptr<certState> state);

  Manager* const m;
  const std::string domain;

 private:
  void arm(std::chrono::nanoseconds d);  // holding timerMu

  EVPKeyPtr key;  // guarded by the manager's stateMu
  std::weak_ptr<ManagerLife> life_;
  std::mutex timerMu;  // guards timer; held for a whole timed run
  bool timer = false;  // a timer is pending; timers are never stopped
};

// The leaf's end of validity.
platform::Result<std::chrono::system_clock::time_point> NotAfter(X509* leaf);

}  // namespace zolt::autocert
