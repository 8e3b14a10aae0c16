#include "proxy/manager.h"

#include <thread>

#include "autocert/front.h"
#include "config/configuration.h"
#include "config/watcher.h"
#include "csrf/csrf_token.h"
#include "csrf/middleware.h"
#include "http/router.h"
#include "inspect/check_upload.h"
#include "log/log_manager.h"
#include "platform/strings.h"
#include "proxy/transport.h"
#include "tls/load_certificates.h"
#include "tls/tls_config.h"

namespace zolt {

std::shared_ptr<const Configuration> Zolt::Config() const {
  return Parent->Config->Load();
}

bool Zolt::isSSL() const {
  return IsTLSAddress(ListenAddr);
}

http::ServerOptions ListenerOptions(const std::string& addr, int64_t headerSizeMB) {
  http::ServerOptions opt;
  opt.Addr = addr;
  opt.ReadTimeout = std::chrono::seconds(5);
  opt.WriteTimeout = std::chrono::seconds(10);
  opt.IdleTimeout = std::chrono::seconds(30);
  // A decimal megabyte.
  opt.MaxHeaderBytes = static_cast<uint64_t>(std::max<int64_t>(headerSizeMB, 1)) * 1000000ULL;
  return opt;
}

platform::Result<std::shared_ptr<tls::TLSConfig>> SharedTLSConfig() {
  // Made once, on first use, whichever listener gets here first.
  static const platform::Result<std::shared_ptr<tls::TLSConfig>> config = tls::TLSConfig::New();
  return config;
}

platform::Snapshot<const std::vector<tls::CertificatePtr>>& ManualCertificates() {
  static auto* manual = new platform::Snapshot<const std::vector<tls::CertificatePtr>>();
  return *manual;
}

platform::Status Zolt::listenTLS(const Configuration& config) {
  auto shared = SharedTLSConfig();
  if (!shared) return platform::Fail(shared.error().wrap("tls.Listen"));
  // 1.
  Server->SetTLS((*shared)->native());
  // 2.
  ManualCertificates().store(std::make_shared<const std::vector<tls::CertificatePtr>>(
      tls::LoadCertificates(config, **shared)));
  auto local = config.certs->localCertDomains();
  Log().Printf("[SSL] Loaded  {} manually created certificate(s): [{}]", local.size(),
               platform::Join(local, ", "));
  // 3. Automatic certificates: obtained (or taken from the cache) before
  // the port opens.
  if (config.AutoCert) {
    std::vector<std::string> domainsSSL;
    if (config.Routes) domainsSSL = config.Routes->domainsSSL;
    LoadAutoCertCertificates();
    auto acme = config.certs->acmeCertDomains();
    Log().Printf("[SSL] Loaded  {} autocert/acme certificate(s): [{}]", acme.size(),
                 platform::Join(acme, ", "));
    std::weak_ptr<Zolt> self = weak_from_this();
    auto period = AutoCertWatchPeriod();
    std::thread([self, period] {
      if (auto z = self.lock()) startAutoCertWatcher(*z, period);
    }).detach();
    if (auto m = config.certs->certManager()) m->SetHostPolicy(autocert::HostWhitelist(domainsSSL));
    (*shared)->SetCertificateCallback(AutoCertCallback(config.certs, *shared));
  }
  // 4.
  if (auto opened = Server->Listen(); !opened) {
    return platform::Fail(opened.error().wrap("tls.Listen"));
  }
  // 5.
  auto served = Server->Serve();
  return platform::Fail(served.error().wrap("tls.Serve"));
}

platform::Status Zolt::Listen() {
  auto config = Config();

  // 1. The request handler, behind the CSRF protection when it is on. The
  // middleware keeps the secret of this start; a reload does not change it.
  http::Handler proxy = NewTransport(this);
  if (config->IsCSRF()) {
    csrf::Options options;
    options.key = csrf::SetupSecret(config->CSRFSecret);
    options.fieldName = config->CSRFField;
    options.maxMultipartBytes = UploadLimitBytes(*config);
    proxy = csrf::Protect(std::move(proxy), std::move(options));
  }

  // 2. The router, with the certificate manager's challenge route first.
  auto router = std::make_shared<http::Router>();
  if (config->AutoCert) {
    auto m = NewAutocertManager(*this);
    // The handler first: it is what lets the manager use "http-01", and
    // another listener may take this manager from the configuration at once.
    http::Handler challenge = m->HTTPHandler();
    acmeManagers_.push_back(m);
    config->certs->setCertManager(m);
    router->HandleSegment("/.well-known/acme-challenge/", std::move(challenge));
  }
  router->HandlePrefix("/", proxy);
  http::Handler handler = [router](http::RequestPtr req) { return router->Serve(std::move(req)); };

  // 3. The server.
  Server =
      std::make_unique<http::Server>(ListenerOptions(ListenAddr, config->HeaderSizeMB), handler);

  // 4. TLS listeners terminate TLS with the shared TLS configuration.
  if (isSSL()) return listenTLS(*config);

  // 5. Plain listener. Challenges are answered on every plain listener,
  // also when everything else is redirected.
  if (config->AlwaysHTTPS) handler = &RedirectToHTTPS;
  if (config->AutoCert) {
    if (auto m = config->certs->certManager()) {
      acmeManagers_.push_back(m);
      handler = m->HTTPHandler(std::move(handler));
    }
  }
  Server->SetHandler(std::move(handler));
  return Server->ListenAndServe();
}

std::shared_ptr<Zolt> NewZolt(std::string addr, const BackAddrsDomains& backends) {
  if (addr.find(':') == std::string::npos) addr = ":" + addr;
  auto z = std::make_shared<Zolt>();
  z->ListenAddr = std::move(addr);
  for (const auto& [backend, names] : backends) {
    for (const auto& name : names) z->DomainBackAddrs[name].push_back(backend);
  }
  return z;
}

std::shared_ptr<Manager> newManager(std::shared_ptr<SharedConfig> config) {
  auto m = std::make_shared<Manager>();
  m->Config = std::move(config);
  auto current = m->Config->Load();
  if (current && current->Routes) {
    for (const auto& [front, backends] : current->Routes->frontAddrs) {
      auto z = NewZolt(front, backends);
      z->Parent = m.get();
      m->List.push_back(std::move(z));
    }
  }
  return m;
}

std::shared_ptr<Manager> NewManager(const std::string& path) {
  std::shared_ptr<const Configuration> config = Configuration::NewConfiguration(path);
  Log().SetReportLinesPerSecond(config->ReportLinesPerSecond);
  auto shared = std::make_shared<SharedConfig>(std::move(config));
  // The watcher publishes every loadable change and prints the report again.
  WatchChanges(shared, [](const Configuration& c) {
    Log().SetReportLinesPerSecond(c.ReportLinesPerSecond);
    c.Print();
  });
  return newManager(std::move(shared));
}

void Manager::ListenAll() {
  if (List.empty()) {
    Log().Print("ERR: Nothing to listen on. Routes empty or invalid");
    return;
  }
  for (const auto& z : List) {
    std::thread([z] {
      auto status = z->Listen();
      if (!status) Log().Printf("ERR: Can't start listening. {}", status.error().message());
    }).detach();
  }
  // The listeners serve until the process is killed, also when all failed.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace zolt
