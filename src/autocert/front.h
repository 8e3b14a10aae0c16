// Automatic certificates in the front listeners: the certificate manager
// with the system's settings, the loading of its certificates into the TLS
// listeners' table, the certificate callback that lets the manager answer
// handshakes while the watcher runs, and the watcher that renews and
// reloads them.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <vector>

#include "autocert/certificate.h"
#include "autocert/manager.h"
#include "tls/certificate.h"
#include "tls/tls_config.h"

namespace zolt {

class CertState;
class FrontListener;

// The cache directory every manager shares, relative to the working
// directory.
inline constexpr char kCertsDir[] = "./certs";
// How long before expiry the system renews.
inline constexpr std::chrono::hours kAutoCertRenewBefore{14 * 24};

// A manager for listener z: terms accepted, cache "./certs", renewal 14
// days before expiry, ACME over HTTPS that trusts only the pinned pool and
// the "ACMETrustPEM" anchors. After every timed renewal it reloads the TLS
// listeners' table through z.
std::shared_ptr<autocert::Manager> NewAutocertManager(FrontListener& z);

// The manager's certificate as the TLS listeners present it.
tls::CertificatePtr ToTLSCertificate(const autocert::Certificate& c);

// The certificate callback of the TLS listeners: while the watcher runs, a
// handshake whose local and remote addresses agree in their first 8
// characters goes to the manager held in certs; otherwise a server name in
// the table's index gets its certificate ("Use cached certificate for %s"
// in yellow), and anything else the table's ordinary choice.
tls::TLSConfig::CertificateCallback AutoCertCallback(std::shared_ptr<CertState> certs,
                                                     std::shared_ptr<tls::TLSConfig> config);

// The watcher's period: 12 hours. A positive whole number of milliseconds
// in the environment variable ZOLT_AUTOCERT_WATCH_MS replaces it, so that
// tests see ticks in seconds.
std::chrono::nanoseconds AutoCertWatchPeriod();

// One tick of the watcher: opens the certificate callback to the manager,
// checks each automatic certificate with TryDomainRenewal, logs what it
// found, and reloads the table after a renewal. The caller clears the flag.
void autoCertWatchTick(FrontListener& z, std::chrono::nanoseconds period);

// Every period, checks each automatic certificate with TryDomainRenewal,
// logs what it found, and reloads the table after a renewal. Returns once
// stop is requested.
void startAutoCertWatcher(FrontListener& z, std::chrono::nanoseconds period, std::stop_token stop);

}  // namespace zolt
