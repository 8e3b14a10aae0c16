// The front listeners: one `FrontListener` per front address of the route
// table, gathered in `FrontListeners` with the configuration they share;
// each listener is an HTTP server of its own with its router and proxy
// handler.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/shared_config.h"
#include "http/server.h"
#include "platform/error.h"
#include "platform/snapshot.h"
#include "routes/routes.h"
#include "tls/certificate.h"

namespace zolt {
namespace tls {
class TLSConfig;
}
namespace autocert {
class Manager;
}

class ConfigWatcher;
class FrontListeners;

class FrontListener : public std::enable_shared_from_this<FrontListener> {
 public:
  FrontListeners* Parent = nullptr;
  std::string ListenAddr;
  // Host name (lower case, no port) to the backends serving it here, in the
  // order they were recorded; the proxy uses the first.
  std::unordered_map<std::string, std::vector<std::string>> DomainBackAddrs;
  std::unique_ptr<http::Server> Server;

  // The configuration in force; callers take it once per use.
  std::shared_ptr<const Configuration> Config() const;
  // Whether this is a TLS listener: the address ends with ":443".
  bool isSSL() const;
  // Builds the handler chain and the server, and serves. Returns only with
  // an error, or once Close was called.
  platform::Status Listen();
  // Closes the server (or keeps Listen from opening it) and stops this
  // listener's certificate watcher. Idempotent; any thread.
  void Close();
  bool Closed() const;

  // The graceful stop of http::Server, for this listener: Drain also
  // closes as Close does (a listener not yet serving never opens).
  void Drain();
  bool WaitDrained(std::chrono::steady_clock::time_point deadline);
  size_t Cut();
  // Client connections open now; any thread.
  size_t Connections() const;

  // Called once by Listen on its thread, when the port is open and before
  // serving starts; set before Listen.
  std::function<void()> OnListening;

  // With AutoCert on: asks the certificate manager for every TLS domain
  // without a manual certificate (obtaining what it lacks), records the
  // domains that got one in acmeCertDomains, and makes the TLS table the
  // manual certificates followed by these. Returns the automatic ones.
  std::vector<tls::CertificatePtr> LoadAutoCertCertificates();

 private:
  // The TLS side of Listen: shared TLS configuration, certificates, then
  // listen and serve. Returns only with an error.
  platform::Status listenTLS(const Configuration& config);
  // Close, or with drain Drain.
  void shutDown(bool drain);

  // The managers whose handlers this listener serves, kept while it lives
  // (another listener may replace the configuration's reference).
  std::vector<std::shared_ptr<autocert::Manager>> acmeManagers_;

  // Guards Server against Close from another thread, and closed_.
  mutable std::mutex mu_;
  bool closed_ = false;
  // Last, so that it is stopped and joined before anything it uses goes.
  std::jthread autoCertWatcher_;
};

std::shared_ptr<FrontListener> NewFrontListener(std::string addr, const BackAddrsDomains& backends);

class FrontListeners {
 public:
  FrontListeners();
  // Closes every listener, then stops the configuration watcher.
  ~FrontListeners();

  std::vector<std::shared_ptr<FrontListener>> List;
  std::shared_ptr<SharedConfig> Config;
  // Publishes changes of the configuration file; null when not watching.
  std::unique_ptr<ConfigWatcher> Watcher;

  // The one TLS server configuration, shared by every TLS front listener;
  // made by the first that asks.
  platform::Result<std::shared_ptr<tls::TLSConfig>> SharedTLSConfig();
  // The manual certificates the TLS listeners loaded last; every reload of
  // the automatic ones puts them first.
  platform::Snapshot<const std::vector<tls::CertificatePtr>>& ManualCertificates();

 private:
  std::once_flag tlsOnce_;
  std::optional<platform::Result<std::shared_ptr<tls::TLSConfig>>> tls_;
  platform::Snapshot<const std::vector<tls::CertificatePtr>> manual_;
};

// Builds the listeners for config, as loaded from its file, and starts
// watching that file.
std::shared_ptr<FrontListeners> LoadFrontListeners(std::shared_ptr<const Configuration> config);
// Builds the listeners of a configuration already loaded.
std::shared_ptr<FrontListeners> MakeFrontListeners(std::shared_ptr<SharedConfig> config);

// The listener settings of the HTTP server for a listen address.
http::ServerOptions ListenerOptions(const std::string& addr, const Configuration& config);

}  // namespace zolt
