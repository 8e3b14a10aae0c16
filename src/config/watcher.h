// Watches the configuration file and publishes a reloaded record whenever
// the file's modification time moves past the last one seen, or when asked
// to reload (SIGHUP).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "config/shared_config.h"

namespace zolt {

class ConfigWatcher {
 public:
  using ReloadHook = std::function<void(const Configuration&)>;

  // onReload runs after each publication (the start-up report is printed
  // again there). The last-seen time starts as the current clock time.
  ConfigWatcher(std::shared_ptr<SharedConfig> shared, ReloadHook onReload,
                std::chrono::milliseconds tick = std::chrono::seconds(1));
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // Starts the watcher task; returns at once.
  void Start();
  // Ends the task and waits for a tick in progress. Idempotent; any thread
  // but the task's own.
  void Stop();
  // Makes the task reload the file at once, whatever its modification
  // time, as if it had changed; returns without waiting. The load runs on
  // the task's thread, so it never overlaps a tick. Any thread.
  void ReloadNow();
  // One tick of the task; true when a new record was published. A forced
  // tick loads the file even when its time has not moved (a file that
  // cannot be loaded is reported, and the record in force stays).
  bool Tick(bool force = false);

 private:
  void Run();

  std::shared_ptr<SharedConfig> shared_;
  ReloadHook onReload_;
  std::chrono::milliseconds tick_;
  int64_t lastSeen_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool reloadAsked_ = false;
  std::mutex joinMu_;
};

// Starts a watcher for the shared configuration; it runs until the
// returned object is stopped or goes.
std::unique_ptr<ConfigWatcher> WatchChanges(std::shared_ptr<SharedConfig> shared,
                                            ConfigWatcher::ReloadHook onReload);

}  // namespace zolt
