#include "config/watcher.h"

#include <chrono>
#include <utility>

#include "config/findings.h"
#include "log/log_manager.h"
#include "metrics/metrics.h"
#include "platform/files.h"

namespace zolt {

namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ConfigWatcher::ConfigWatcher(std::shared_ptr<SharedConfig> shared, ReloadHook onReload,
                             std::chrono::milliseconds tick)
    : shared_(std::move(shared)), onReload_(std::move(onReload)), tick_(tick), lastSeen_(NowNanos()) {}

ConfigWatcher::~ConfigWatcher() {
  Stop();
}

void ConfigWatcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  std::lock_guard<std::mutex> joining(joinMu_);
  if (thread_.joinable()) thread_.join();
}

void ConfigWatcher::Start() { thread_ = std::thread([this] { Run(); }); }

void ConfigWatcher::ReloadNow() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    reloadAsked_ = true;
  }
  cv_.notify_all();
}

void ConfigWatcher::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait_for(lock, tick_, [this] { return stop_ || reloadAsked_; });
    if (stop_) return;
    const bool force = std::exchange(reloadAsked_, false);
    lock.unlock();
    Tick(force);
    lock.lock();
  }
}

bool ConfigWatcher::Tick(bool force) {
  auto current = shared_->Load();
  // A missing or unreadable file is skipped silently until it is back,
  // unless a reload was asked for: then the load below says what is wrong.
  auto mtime = platform::ModTimeNanos(current->path);
  if (!force && (!mtime || *mtime <= lastSeen_)) return false;

  auto next = std::make_shared<Configuration>();
  next->version = current->version;
  next->path = current->path;
  // The load logs its own error; the record in force and the last-seen time
  // stay, so the next tick tries again (an empty file, which is what a
  // writer leaves for a moment, included).
  if (!next->LoadFromFile(current->path, Configuration::EmptyFile::kRefuse)) {
    metrics::CountReload(false, std::chrono::system_clock::now());
    return false;
  }
  next->SetIndirectsAndDefaults();
  if (mtime && *mtime > lastSeen_) lastSeen_ = *mtime;
  Log().Printf("-- Config file [ {} ] changed", next->path);
  // The certificate state is one shared object: handing it on keeps every
  // value that the listeners or the certificate watcher wrote meanwhile.
  next->certs = current->certs;
  shared_->Publish(next);
  metrics::CountReload(true, std::chrono::system_clock::now());
  if (onReload_) onReload_(*next);
  // The report shows the file; these say what of it is not in force yet.
  for (const auto& line : RestartOnlyChanges(*current, *next)) Log().Print(line);
  return true;
}

std::unique_ptr<ConfigWatcher> WatchChanges(std::shared_ptr<SharedConfig> shared,
                                            ConfigWatcher::ReloadHook onReload) {
  auto watcher = std::make_unique<ConfigWatcher>(std::move(shared), std::move(onReload));
  watcher->Start();
  return watcher;
}

}  // namespace zolt
