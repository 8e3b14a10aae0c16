#include "autocert/front.h"

#include <sys/stat.h>

#include <algorithm>

#include "autocert/acme_trust_pool.h"
#include "autocert/dir_cache.h"
#include "autocert/remote_acme_client.h"
#include "config/configuration.h"
#include "log/log_manager.h"
#include "platform/color.h"
#include "platform/console.h"
#include "proxy/front_listeners.h"

namespace zolt {

namespace {

// The ACME client: the operator's directory, else Let's Encrypt's
// production directory (RFC 8555; the older protocol's public directory
// no longer exists), over HTTPS that trusts the pinned pool plus the
// anchors of the "ACMETrustPEM" file.
std::shared_ptr<autocert::AcmeClient> newACMEClient(const Configuration& config) {
  auto client =
      autocert::NewRemoteAcmeClient(config.ACMEDirectory, PinnedACMEPool(), config.ACMETrustPEM);
  if (client) return *client;
  // The listener still starts; issuance then fails against a CA outside
  // the pinned pool, and says so per domain.
  Log().Printf("ERR: ACMETrustPEM: {}", client.error().message());
  auto pinned = autocert::NewRemoteAcmeClient(config.ACMEDirectory, PinnedACMEPool(), "");
  return pinned ? *pinned : nullptr;
}

}  // namespace

std::shared_ptr<autocert::Manager> NewAutocertManager(FrontListener& z) {
  // Owner only: the directory holds private keys. An existing directory is
  // left as it is, and a failure shows when the cache first writes.
  ::mkdir(kCertsDir, 0700);

  auto config = z.Config();
  auto m = std::make_shared<autocert::Manager>();
  m->Prompt = autocert::AcceptTOS;
  m->Cache = std::make_shared<autocert::DirCache>(kCertsDir);
  m->RenewBefore = kAutoCertRenewBefore;
  m->Client = newACMEClient(*config);
  // A certificate that a timer renewed reaches the clients only through
  // the listeners' table, so the table is reloaded after every renewal.
  std::weak_ptr<FrontListener> listener = z.weak_from_this();
  m->SetOnRenewed([listener](const std::string&) {
    if (auto zolt = listener.lock()) zolt->LoadAutoCertCertificates();
  });
  return m;
}

tls::CertificatePtr ToTLSCertificate(const autocert::Certificate& c) {
  auto out = std::make_shared<tls::Certificate>();
  for (const auto& x : c.chain) {
    X509_up_ref(x.get());
    out->chain.emplace_back(x.get());
  }
  EVP_PKEY_up_ref(c.key.get());
  out->key.reset(c.key.get());
  return out;
}

std::vector<tls::CertificatePtr> FrontListener::LoadAutoCertCertificates() {
  auto config = Config();
  if (!config->AutoCert) return {};
  CertState& certs = *config->certs;
  // A new list each time: a watcher walks its own copy.
  std::vector<std::string> acme;
  certs.setAcmeCertDomains(acme);
  std::vector<tls::CertificatePtr> loaded;
  auto manager = certs.certManager();
  auto local = certs.localCertDomains();
  std::vector<std::string> domains;
  if (config->Routes) domains = config->Routes->domainsSSL;
  for (const auto& domain : domains) {
    if (std::find(local.begin(), local.end(), domain) != local.end()) {
      Log().Printf("[AutoCert] Skip {} certificate loading. Already loaded from custom paths",
                   domain);
      continue;
    }
    if (!manager) continue;  // set before any listener loads
    autocert::ClientHello hello;
    hello.ServerName = domain;
    auto cert = manager->GetCertificate(hello);
    if (!cert) {
      Log().Printf("[AutoCert] {}: validate, create/renew certificate: {}", domain,
                   cert.error().message());
      continue;
    }
    loaded.push_back(ToTLSCertificate(**cert));
    if (std::find(acme.begin(), acme.end(), domain) == acme.end()) {
      acme.push_back(domain);
      certs.setAcmeCertDomains(acme);
    }
  }

  auto shared = Parent->SharedTLSConfig();
  if (!shared) return loaded;
  // Manual certificates first: the first of them stays the fallback.
  std::vector<tls::CertificatePtr> table;
  if (auto manual = Parent->ManualCertificates().load()) table = *manual;
  table.insert(table.end(), loaded.begin(), loaded.end());
  (*shared)->SetTable(std::make_shared<const tls::CertTable>(std::move(table)));
  return loaded;
}

tls::TLSConfig::CertificateCallback AutoCertCallback(std::shared_ptr<CertState> certs,
                                                     std::shared_ptr<tls::TLSConfig> config) {
  // The callback lives in config itself: hold it weakly.
  std::weak_ptr<tls::TLSConfig> weak = config;
  return [certs, weak](const tls::HelloInfo& hello) -> tls::CallbackResult {
    if (certs->isAllowedConnectToACME() &&
        hello.localAddr.substr(0, 8) == hello.remoteAddr.substr(0, 8)) {
      if (auto manager = certs->certManager()) {
        autocert::ClientHello ch;
        ch.ServerName = hello.serverName;
        auto cert = manager->GetCertificate(ch);
        if (!cert) return {nullptr, cert.error()};
        return {ToTLSCertificate(**cert), std::nullopt};
      }
    }
    auto tls = weak.lock();
    if (!tls) return {};
    if (auto cert = tls->Table()->Lookup(hello.serverName)) {
      platform::ConsoleWrite(
          platform::color::Yellow("Use cached certificate for " + hello.serverName) + "\n");
      return {cert, std::nullopt};
    }
    return {};
  };
}

}  // namespace zolt
