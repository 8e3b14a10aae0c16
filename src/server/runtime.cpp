#include "server/runtime.h"

#include "config/configuration.h"
#include "config/watcher.h"
#include "log/log_manager.h"
#include "proxy/front_listeners.h"
#include "report/report_task.h"

namespace zolt {

Runtime::Runtime(const std::string& configPath) : installed_(loops_) {
  // The report ticks from before the configuration is read.
  StartStatisticsReport(loops_.at(0));
  listeners_ = LoadFrontListeners(configPath);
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
    for (const auto& z : listeners_->List) {
      listenerThreads_.emplace_back([this, z] {
        bool opened = false;
        z->OnListening = [this, &opened] {
          opened = true;
          listenerOutcome(true);
        };
        auto status = z->Listen();
        // A listener closed by Stop has nothing to report.
        if (!status && !z->Closed()) {
          Log().Printf("ERR: Can't start listening. {}", status.error().message());
        }
        if (!opened) listenerOutcome(false);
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

void Runtime::listenerOutcome(bool opened) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++(opened ? listenersOpened_ : listenersFailed_);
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
  std::lock_guard<std::mutex> lock(cutMu_);
  hurry_ = true;
  for (const auto& z : listeners_->List) hurriedCut_ += z->Cut();
}

void Runtime::Reload() {
  if (listeners_->Watcher) listeners_->Watcher->ReloadNow();
}

void Runtime::finishStop() {
  // Each listener's Serve returns once its io_context has closed the
  // socket, so the loops run until the threads are joined.
  for (auto& t : listenerThreads_) t.join();
  if (listeners_->Watcher) listeners_->Watcher->Stop();
  loops_.Stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  stoppedCv_.notify_all();
}

}  // namespace zolt
