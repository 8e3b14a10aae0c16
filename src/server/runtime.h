// The running proxy: the io_context threads, the front listeners with the
// configuration watcher and their certificate watchers, and the periodic
// statistics report. main builds one and runs it; tests build one, send it
// requests and stop it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/shared_config.h"
#include "http/runtime.h"

namespace zolt {

class FrontListeners;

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

  // Starts every listener and returns once Stop has finished; returns at
  // once (after logging) when there is none.
  void Run();
  // Closes the listeners, stops the watchers and the report, and stops and
  // joins the io_context threads. Idempotent; callable from any thread but
  // the runtime's own (a signal-handling thread included).
  void Stop();

 private:
  http::IoContexts loops_;
  http::IoContextsInstalled installed_;
  std::shared_ptr<FrontListeners> listeners_;
  std::vector<std::thread> listenerThreads_;

  std::mutex stopping_;  // one Stop at a time
  std::mutex mu_;        // guards what follows
  std::condition_variable stoppedCv_;
  bool stopRequested_ = false;
  bool stopped_ = false;
};

}  // namespace zolt
