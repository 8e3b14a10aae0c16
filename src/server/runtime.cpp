#include "server/runtime.h"

#include "config/configuration.h"
#include <algorithm>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "config/watcher.h"
#include "detect/sample_catalogue.h"
#include "http/server.h"
#include "http/tunnel.h"
#include "log/log_manager.h"
#include "metrics/admin.h"
#include "metrics/metrics.h"
#include "platform/processors.h"
#include "proxy/front_listeners.h"
#include "report/report_task.h"
#include "tls/tls_config.h"

namespace zolt {

namespace {

size_t IoThreadCount(const Configuration& config) {
  if (config.IoThreads > 0) return static_cast<size_t>(config.IoThreads);
  return platform::UsableProcessorCount();
}

}  // namespace

Runtime::Runtime(const std::string& configPath)
    : initial_(Configuration::NewConfiguration(configPath)),
      loops_(IoThreadCount(*initial_)),
      installed_(loops_) {
  StartStatisticsReport(loops_.at(0));
  listeners_ = LoadFrontListeners(std::move(initial_));
  registerMetricSources();
}

namespace {

// The end of validity of a certificate, in seconds since the epoch.
std::optional<int64_t> NotAfterSeconds(X509* leaf) {
  if (!leaf) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm) != 1) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

// For each TLS host name of the routes, the certificate a client asking
// for it gets now.
std::vector<std::pair<std::string, int64_t>> CertificatesInUse(FrontListeners& listeners) {
  std::vector<std::pair<std::string, int64_t>> out;
  auto config = listeners.Config->Load();
  if (!config->HaveSSL()) return out;
  auto shared = listeners.SharedTLSConfig();
  if (!shared) return out;
  auto table = (*shared)->Table();
  for (const auto& name : config->Routes->domainsSSL) {
    auto cert = table->Choose(name);
    if (!cert) continue;
    if (auto expiry = NotAfterSeconds(cert->leaf())) out.emplace_back(name, *expiry);
  }
  return out;
}

}  // namespace

void Runtime::registerMetricSources() {
  auto config = Config();
  metrics::SetBuildVersion(config->version);
  metrics::SetConfigLoaded(std::chrono::system_clock::now());
  // Weak: the metrics outlive this runtime, and the sources go with it.
  std::weak_ptr<FrontListeners> weak = listeners_;
  metrics::SetGaugeSource(metrics::Gauge::kOpenConnections, [weak] {
    size_t n = 0;
    if (auto l = weak.lock()) {
      for (const auto& z : l->List) n += z->Connections();
    }
    return static_cast<double>(n);
  });
  metrics::SetGaugeSource(metrics::Gauge::kOpenTunnels,
                          [] { return static_cast<double>(http::OpenTunnels()); });
  metrics::SetGaugeSource(metrics::Gauge::kCatalogueSamples, [] {
    auto catalogue = CurrentCatalogue();
    return catalogue ? static_cast<double>(catalogue->SampleCount()) : 0.0;
  });
  metrics::SetCertificateSource([weak] {
    auto l = weak.lock();
    return l ? CertificatesInUse(*l) : std::vector<std::pair<std::string, int64_t>>{};
  });
}

void Runtime::startAdmin() {
  const std::string addr = Config()->Admin;
  if (addr.empty()) return;
  http::ServerOptions opt;
  opt.Addr = addr;
  admin_ = std::make_unique<http::Server>(opt, metrics::NewAdminHandler([this] {
    if (draining_) return metrics::Health::kStopping;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopRequested_) return metrics::Health::kStopping;
    // Up once every plain listener is open, TLS ones may still be loading
    // their certificates: a CA's "http-01" requests for them come through
    // the balancer to the plain ones. Without plain listeners, once every
    // listener is open.
    size_t plain = 0;
    for (const auto& z : listeners_->List) plain += z->isSSL() ? 0 : 1;
    const bool up = plain > 0 ? plainOpened_ == plain : listenersOpened_ == listeners_->List.size();
    return up ? metrics::Health::kUp : metrics::Health::kStarting;
  }));
  // Without the admin listener zolt still proxies: the failure is said and
  // the start goes on.
  if (auto opened = admin_->Listen(); !opened) {
    Log().Printf("ERR: Can't start the admin listener. {}", opened.error().message());
    admin_.reset();
    return;
  }
  Log().Printf("-- Admin listener on {}: /metrics, /healthz", addr);
  adminThread_ = std::thread([server = admin_.get()] { (void)server->Serve(); });
}

void Runtime::stopAdmin() {
  if (!admin_) return;
  admin_->Shutdown(std::chrono::steady_clock::now());
  if (adminThread_.joinable()) adminThread_.join();
}

Runtime::~Runtime() {
  Stop();
}

std::shared_ptr<const Configuration> Runtime::Config() const {
  return listeners_->Config->Load();
}

bool Runtime::Run() {
  if (listeners_->List.empty()) {
    Log().Print("ERR: Nothing to listen on. Routes empty or invalid");
    return false;
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (!stopRequested_) {
    // Under mu_: a Stop that comes later finds it started, and closes it.
    startAdmin();
    for (const auto& z : listeners_->List) {
      listenerThreads_.emplace_back([this, z] {
        bool opened = false;
        z->OnListening = [this, &opened, tls = z->isSSL()] {
          opened = true;
          listenerOutcome(true, tls);
        };
        auto status = z->Listen();
        // A listener closed by Stop has nothing to report.
        if (!status && !z->Closed()) {
          Log().Printf("ERR: Can't start listening. {}", status.error().message());
        }
        if (!opened) listenerOutcome(false, z->isSSL());
      });
    }
  }
  const size_t all = listeners_->List.size();
  // The listeners that opened serve until Stop; when none could, there is
  // nothing to wait for.
  stoppedCv_.wait(lock, [&] { return stopped_ || (!stopRequested_ && listenersFailed_ == all); });
  if (stopped_ || stopRequested_) {
    stoppedCv_.wait(lock, [this] { return stopped_; });
    return true;
  }
  return false;
}

void Runtime::listenerOutcome(bool opened, bool tls) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++(opened ? listenersOpened_ : listenersFailed_);
    if (opened && !tls) ++plainOpened_;
  }
  stoppedCv_.notify_all();
}

bool Runtime::requestStop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  stopRequested_ = true;
  return true;
}

void Runtime::Stop() {
  std::lock_guard<std::mutex> one(stopping_);
  if (!requestStop()) return;
  // No listener thread starts from here on.
  for (const auto& z : listeners_->List) z->Close();
  finishStop();
}

void Runtime::Stop(std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> one(stopping_);
  if (!requestStop()) return;
  draining_ = true;
  // The health check says 503 from now; the listeners go on serving as
  // usual until the load balancer has seen it and sends nothing new.
  if (const auto delay = Config()->DrainDelay; delay.count() > 0 && !hurry_) {
    Log().Printf("-- Stop: /healthz answers 503; the listeners close in {}ms", delay.count());
    std::unique_lock<std::mutex> lock(delayMu_);
    delayCv_.wait_for(lock, delay, [this] { return hurry_.load(); });
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Every listening socket closes before any wait.
  for (const auto& z : listeners_->List) z->Drain();
  if (!hurry_) {
    for (const auto& z : listeners_->List) z->WaitDrained(deadline);
  }
  size_t cut = 0;
  {
    // A CutConnections that woke the wait above has counted its cuts.
    std::lock_guard<std::mutex> lock(cutMu_);
    for (const auto& z : listeners_->List) cut += z->Cut();
    cut += hurriedCut_;
    hurriedCut_ = 0;
  }
  if (cut > 0) {
    Log().Printf("-- Stop: {} connection(s) cut {}", cut,
                 hurry_ ? "by a second stop signal" : "at the end of the grace period");
  }
  finishStop();
}

void Runtime::CutConnections() {
  {
    std::lock_guard<std::mutex> lock(delayMu_);
    hurry_ = true;
  }
  delayCv_.notify_all();
  std::lock_guard<std::mutex> lock(cutMu_);
  for (const auto& z : listeners_->List) hurriedCut_ += z->Cut();
}

void Runtime::Reload() {
  if (listeners_->Watcher) listeners_->Watcher->ReloadNow();
}

void Runtime::finishStop() {
  // Each listener's Serve returns once its io_context has closed the
  // socket, so the loops run until the threads are joined.
  for (auto& t : listenerThreads_) t.join();
  stopAdmin();
  if (listeners_->Watcher) listeners_->Watcher->Stop();
  loops_.Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  stoppedCv_.notify_all();
}

}  // namespace zolt
