// The running proxy: the io_context threads, the front listeners with the
// configuration watcher and their certificate watchers, and the periodic
// statistics report. main builds one and runs it; tests build one, send it
// requests and stop it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/configuration.h"
#include "config/shared_config.h"
#include "http/runtime.h"

namespace zolt {

class FrontListeners;
namespace http {
class Server;
}

class Runtime {
 public:
  // Starts the io_context threads and the statistics report, then loads
  // the configuration at path, builds the listeners and starts watching
  // the file. Nothing listens before Run.
  explicit Runtime(const std::string& configPath);
  // Stops.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The configuration in force.
  std::shared_ptr<const Configuration> Config() const;
  FrontListeners& Listeners() { return *listeners_; }

  // Starts every listener and waits. Returns true once Stop has finished;
  // false when every listener failed to open its port (each failure was
  // logged), or at once (after logging) when there is none. A listener that
  // opens after loading its certificates is waited for, however long that
  // takes.
  bool Run();
  // Closes the listeners, stops the watchers and the report, and stops and
  // joins the io_context threads; connections still open are dropped.
  // Idempotent; callable from any thread but the runtime's own (a
  // signal-handling thread included).
  void Stop();
  // A graceful Stop: the health check says 503 at once; after DrainDelay
  // (of the configuration in force; none by default) every listener stops
  // accepting, connections waiting between requests close, and requests in
  // flight finish (their responses say "Connection: close"). What is still
  // open when the grace period ends, or when CutConnections is called, is
  // cut, with one line on the general channel saying how many; then as
  // Stop. CutConnections also ends DrainDelay.
  void Stop(std::chrono::milliseconds grace);
  // Cuts every connection now, so that a graceful Stop in progress goes on
  // at once. Any thread.
  void CutConnections();
  // Reloads the configuration file now, as a change of the file would; the
  // load runs on the watcher's thread. Any thread.
  void Reload();

 private:
  // The configuration as first loaded, until the listeners take it: it
  // says how many io_context threads to start.
  std::shared_ptr<const Configuration> initial_;
  http::IoContexts loops_;
  http::IoContextsInstalled installed_;
  std::shared_ptr<FrontListeners> listeners_;
  std::vector<std::thread> listenerThreads_;

  // Marks the stop requested; false when the runtime has stopped already.
  bool requestStop();
  // The end of every Stop: the listener threads, the watcher, the loops.
  void finishStop();
  // A listener's thread says whether its port opened.
  void listenerOutcome(bool opened, bool tls);
  // The admin listener, when the configuration names one: opened and
  // served on a thread of its own; closed by finishStop, after any drain.
  void startAdmin();
  void stopAdmin();
  // Feeds the gauges that are read when the metrics are written.
  void registerMetricSources();

  std::mutex stopping_;  // one Stop at a time
  std::mutex mu_;        // guards what follows
  std::condition_variable stoppedCv_;
  bool stopRequested_ = false;
  bool stopped_ = false;
  size_t listenersOpened_ = 0;
  size_t listenersFailed_ = 0;
  size_t plainOpened_ = 0;  // of listenersOpened_, those without TLS
  std::atomic<bool> hurry_{false};
  std::mutex cutMu_;  // guards hurriedCut_, and a cut with its count
  size_t hurriedCut_ = 0;
  // A graceful stop is draining: the health check says so.
  std::atomic<bool> draining_{false};
  // Ends the wait of DrainDelay early (a second stop signal).
  std::mutex delayMu_;
  std::condition_variable delayCv_;
  std::unique_ptr<http::Server> admin_;
  std::thread adminThread_;
};

}  // namespace zolt
