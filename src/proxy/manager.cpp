#include "proxy/manager.h"

#include <thread>

#include "config/configuration.h"
#include "config/watcher.h"
#include "csrf/csrf_token.h"
#include "csrf/middleware.h"
#include "inspect/check_upload.h"
#include "http/router.h"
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

platform::Status Zolt::listenTLS(const Configuration& config) {
  auto shared = SharedTLSConfig();
  if (!shared) return platform::Fail(shared.error().wrap("tls.Listen"));
  // 1.
  Server->SetTLS((*shared)->native());
  // 2.
  tls::LoadCertificates(config, **shared);
  auto local = config.certs->localCertDomains();
  Log().Printf("[SSL] Loaded  {} manually created certificate(s): [{}]", local.size(),
               platform::Join(local, ", "));
  // 3. Automatic certificates (their loading, the certificate watcher, the
  // host policy and the certificate callback) join here with the
  // certificate manager's integration; until then a listener with AutoCert
  // on serves its manual certificates only and installs no callback.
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

  // 2. The router. The certificate manager's challenge route is mounted
  // before the catch-all once automatic certificates exist.
  auto router = std::make_shared<http::Router>();
  router->HandlePrefix("/", proxy);
  http::Handler handler = [router](http::RequestPtr req) { return router->Serve(std::move(req)); };

  // 3. The server.
  Server =
      std::make_unique<http::Server>(ListenerOptions(ListenAddr, config->HeaderSizeMB), handler);

  // 4. TLS listeners terminate TLS with the shared TLS configuration.
  if (isSSL()) return listenTLS(*config);

  // 5. Plain listener.
  if (config->AlwaysHTTPS) Server->SetHandler(&RedirectToHTTPS);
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
  auto shared = std::make_shared<SharedConfig>(std::move(config));
  // The watcher publishes every loadable change and prints the report again.
  WatchChanges(shared, [](const Configuration& c) { c.Print(); });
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
