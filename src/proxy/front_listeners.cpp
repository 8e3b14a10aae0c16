#include "proxy/front_listeners.h"

#include "autocert/front.h"
#include "config/configuration.h"
#include "config/findings.h"
#include "config/watcher.h"
#include "http/router.h"
#include "log/log_manager.h"
#include "log/log_text.h"
#include "metrics/metrics.h"
#include "platform/strings.h"
#include "proxy/pipeline.h"
#include "report/refusal.h"
#include "tls/load_certificates.h"
#include "tls/tls_config.h"

namespace zolt {

std::shared_ptr<const Configuration> FrontListener::Config() const {
  return Parent->Config->Load();
}

bool FrontListener::isSSL() const {
  return IsTLSAddress(ListenAddr);
}

namespace {

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// One general line for a transfer that a deadline cut, with what an
// operator needs to decide whether to raise the setting.
void SayDeadlineCut(const http::DeadlineCut& cut) {
  bool request = std::string_view(cut.setting) == "ReadTimeout";
  std::string amount = fmt::format("{} body bytes", cut.bytes);
  if (cut.total >= 0) amount = fmt::format("{} of {} body bytes", cut.bytes, cut.total);
  Log().Printf("ERR: {} ({}) cut the {} {} {} {} {} after {} {}", cut.setting, Seconds(cut.limit),
               request ? "request from" : "response to", ClipForLog(cut.remote, kMaxLoggedTextBytes),
               request ? "for" : "of", ClipForLog(cut.method, 32),
               ClipForLog(cut.target, kMaxLoggedTextBytes), amount,
               request ? "had arrived" : "were sent");
}

// A request the server refused itself. One that never reached the
// pipeline leaves a suspect line; a body that broke off or came too slowly
// has had its line already, from whoever read it, or from the deadline.
void SayServerRefusal(const http::ServerRefusal& r) {
  switch (r.kind) {
    case http::ServerRefusal::kBadHead:
    case http::ServerRefusal::kHeadTooLarge: {
      const auto reason = r.kind == http::ServerRefusal::kBadHead
                              ? metrics::Refusal::kBadRequest
                              : metrics::Refusal::kHeaderTooLarge;
      ReportRefusal(reason, r.remote, r.method, r.target,
                    fmt::format("{} ({})", r.why, r.status));
      return;
    }
    case http::ServerRefusal::kBrokenBody:
      metrics::CountRefused(metrics::Refusal::kBadChunked);
      return;
    case http::ServerRefusal::kSlowBody:
      metrics::CountRefused(metrics::Refusal::kBodyTooSlow);
      return;
  }
}

}  // namespace

http::ServerOptions ListenerOptions(const std::string& addr, const Configuration& config) {
  http::ServerOptions opt;
  opt.Addr = addr;
  // Zero only in a record whose defaults were never applied.
  auto orDefault = [](std::chrono::milliseconds d, int seconds) {
    return d.count() > 0 ? d : std::chrono::milliseconds(seconds * 1000);
  };
  opt.ReadTimeout = orDefault(config.ReadTimeout, 5);
  opt.WriteTimeout = orDefault(config.WriteTimeout, 10);
  opt.IdleTimeout = orDefault(config.IdleTimeout, 30);
  // A decimal megabyte.
  opt.MaxHeaderBytes = static_cast<uint64_t>(std::max<int64_t>(config.HeaderSizeMB, 1)) * 1000000ULL;
  opt.OnDeadline = &SayDeadlineCut;
  opt.OnRefusal = &SayServerRefusal;
  return opt;
}

FrontListeners::FrontListeners() = default;

FrontListeners::~FrontListeners() {
  // The listeners' certificate watchers use what this object holds: they
  // stop first.
  for (const auto& z : List) z->Close();
}

platform::Result<std::shared_ptr<tls::TLSConfig>> FrontListeners::SharedTLSConfig() {
  // Made once, on first use, whichever listener gets here first.
  std::call_once(tlsOnce_, [this] { tls_ = tls::TLSConfig::New(); });
  return *tls_;
}

platform::Snapshot<const std::vector<tls::CertificatePtr>>& FrontListeners::ManualCertificates() {
  return manual_;
}

platform::Status FrontListener::listenTLS(const Configuration& config) {
  auto shared = Parent->SharedTLSConfig();
  if (!shared) return platform::Fail(shared.error().wrap("tls.Listen"));
  // 1.
  Server->SetTLS((*shared)->native());
  // 2.
  Parent->ManualCertificates().store(std::make_shared<const std::vector<tls::CertificatePtr>>(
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
    auto period = AutoCertWatchPeriod();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The watcher runs while this listener lives, up to Close.
      if (!closed_) {
        autoCertWatcher_ = std::jthread(
            [this, period](std::stop_token stop) { startAutoCertWatcher(*this, period, stop); });
      }
    }
    if (auto m = config.certs->certManager()) m->SetHostPolicy(autocert::HostWhitelist(domainsSSL));
    (*shared)->SetCertificateCallback(AutoCertCallback(config.certs, *shared));
  }
  // 4.
  if (auto opened = Server->Listen(); !opened) {
    return platform::Fail(opened.error().wrap("tls.Listen"));
  }
  if (OnListening) OnListening();
  // 5.
  auto served = Server->Serve();
  return platform::Fail(served.error().wrap("tls.Serve"));
}

platform::Status FrontListener::Listen() {
  auto config = Config();

  // 1. The request pipeline.
  http::Handler proxy = NewRequestPipeline(this);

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
  {
    std::lock_guard<std::mutex> lock(mu_);
    http::ServerOptions options = ListenerOptions(ListenAddr, *config);
    if (config->UsesProxyProtocol(ListenAddr)) {
      // Believed only from the proxies trusted by the configuration in
      // force at the time of each connection.
      options.ProxyProtocolFrom = [shared = Parent->Config](const boost::asio::ip::address& peer) {
        return shared->Load()->trustedProxies.Contains(peer.to_string());
      };
    }
    Server = std::make_unique<http::Server>(std::move(options), handler);
    // Closed before the server existed: it closes before it opens.
    if (closed_) Server->Close();
  }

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
  if (auto opened = Server->Listen(); !opened) return opened;
  if (OnListening) OnListening();
  return Server->Serve();
}

size_t FrontListener::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Server ? Server->Connections() : 0;
}

void FrontListener::Close() {
  shutDown(false);
}

void FrontListener::Drain() {
  shutDown(true);
}

void FrontListener::shutDown(bool drain) {
  std::jthread watcher;
  {
    // Closed, the listener makes no server any more: the one there is, if
    // any, is the one to close or drain. A drain closes the listening
    // socket itself, after taking its backlog.
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    if (Server) {
      if (drain) {
        Server->Drain();
      } else {
        Server->Close();
      }
    }
    watcher = std::move(autoCertWatcher_);
  }
  // Joined outside the lock: a tick may be reloading the table meanwhile.
  if (watcher.joinable()) {
    watcher.request_stop();
    watcher.join();
  }
}

bool FrontListener::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  http::Server* server = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server = Server.get();
  }
  return server ? server->WaitDrained(deadline) : true;
}

size_t FrontListener::Cut() {
  http::Server* server = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server = Server.get();
  }
  return server ? server->Cut() : 0;
}

bool FrontListener::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::shared_ptr<FrontListener> NewFrontListener(std::string addr,
                                                const BackAddrsDomains& backends) {
  if (addr.find(':') == std::string::npos) addr = ":" + addr;
  auto z = std::make_shared<FrontListener>();
  z->ListenAddr = std::move(addr);
  for (const auto& [backend, names] : backends) {
    for (const auto& name : names) z->DomainBackAddrs[name].push_back(backend);
  }
  return z;
}

std::shared_ptr<FrontListeners> MakeFrontListeners(std::shared_ptr<SharedConfig> config) {
  auto m = std::make_shared<FrontListeners>();
  m->Config = std::move(config);
  auto current = m->Config->Load();
  if (current && current->Routes) {
    for (const auto& [front, backends] : current->Routes->frontAddrs) {
      auto z = NewFrontListener(front, backends);
      z->Parent = m.get();
      m->List.push_back(std::move(z));
    }
  }
  return m;
}

std::shared_ptr<FrontListeners> LoadFrontListeners(std::shared_ptr<const Configuration> config) {
  Log().SetReportLinesPerSecond(config->ReportLinesPerSecond);
  Log().SetJSONFiles(config->AttackLogJSON, config->AccessLogJSON);
  auto shared = std::make_shared<SharedConfig>(std::move(config));
  auto listeners = MakeFrontListeners(shared);
  // The watcher publishes every loadable change and prints the report again.
  listeners->Watcher = WatchChanges(std::move(shared), [](const Configuration& c) {
    Log().SetReportLinesPerSecond(c.ReportLinesPerSecond);
    Log().SetJSONFiles(c.AttackLogJSON, c.AccessLogJSON);
    c.Print();
    if (auto rules = SkipRulesInForce(c); !rules.empty()) Log().Print(rules);
    if (auto rules = ExclusionsInForce(c); !rules.empty()) Log().Print(rules);
  });
  return listeners;
}

}  // namespace zolt
