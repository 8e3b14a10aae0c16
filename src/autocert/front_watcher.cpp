/*
 * Renews automatic certificates on a timer. The loop sleeps until the next tick, runs one pass
 * over the domains listed in the shared CertState, and waits up to one second more before it
 * clears the flag the pass set. While that flag is set, the TLS certificate callback may hand
 * handshakes to the manager, so it is set before the first renewal attempt and cleared even when a
 * stop arrives.
 */
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "autocert/front.h"
#include "config/configuration.h"
#include "log/log_manager.h"
#include "platform/gofmt.h"
#include "proxy/front_listeners.h"

namespace zolt {

std::chrono::nanoseconds AutoCertWatchPeriod() {
  std::chrono::nanoseconds period = std::chrono::hours(12);
  if (const char* ms = std::getenv("ZOLT_AUTOCERT_WATCH_MS")) {
    char* end = nullptr;
    long long v = std::strtoll(ms, &end, 10);
    // The whole value has to parse: "1500" gives 1.5 seconds, while "", "10s", "0" and "-5" keep
    // the 12 hours.
    if (end != ms && *end == '\0' && v > 0) period = std::chrono::milliseconds(v);
  }
  return period;
}

void autoCertWatchTick(FrontListener& z, std::chrono::nanoseconds period) {
  auto config = z.Config();
  CertState& certs = *config->certs;
  certs.setAllowedConnectToACME(true);
  auto domains = certs.acmeCertDomains();
  Log().Printf("[AutoCert] [Every {}]  Validating {} certificate(s). Renew if needed.",
               platform::FormatDuration(period), domains.size());
  for (const auto& domain : domains) {
    auto manager = certs.certManager();
    if (!manager) break;
    auto r = manager->TryDomainRenewal(domain);
    // A Status is true on success, so !r.err is the failure case. The checks below still run after
    // an error and may add the expiry warning.
    if (!r.err) Log().Printf("[AutoCert] ERR: Domain {}: {}", domain, r.err.error().message());
    if (r.renewed) {
      Log().Printf("[AutoCert] RENEW: Domain {} successfully renewed", domain);
      z.LoadAutoCertCertificates();
    } else if (r.timeLeft < manager->RenewBefore) {
      Log().Printf("[AutoCert] WARNING: Domain {} will expire in: {}. Renewal failed?", domain,
                   platform::FormatDuration(r.timeLeft));
    }
  }
}

namespace {

// Waits until when; false when stop came first.
bool sleepUntil(std::chrono::steady_clock::time_point when, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lock(mu);
  // The predicate is constantly false, so wait_until returns false both at the deadline and on a
  // stop; the second test tells the two apart.
  return !cv.wait_until(lock, stop, when, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

void startAutoCertWatcher(FrontListener& z, std::chrono::nanoseconds period, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // The first pass comes a full period after the start. With a 10 s period and a pass lasting from
  // 10 to 25 plus the 1 s pause, the tick due at 20 runs at 26 and the next is set to max(30, 26)
  // = 30.
  auto tick = Clock::now() + period;
  for (;;) {
    if (!sleepUntil(tick, stop)) return;
    // Like a ticker, a run that overran its period is followed by one tick
    // at once, not by every tick it missed.
    tick = std::max(tick + period, Clock::now());
    autoCertWatchTick(z, period);
    // Handshakes of the CA's validation may still come in.
    bool stopped = !sleepUntil(Clock::now() + std::chrono::seconds(1), stop);
    z.Config()->certs->setAllowedConnectToACME(false);
    if (stopped) return;
  }
}

}  // namespace zolt
