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

void Runtime::Run() {
  if (listeners_->List.empty()) {
    Log().Print("ERR: Nothing to listen on. Routes empty or invalid");
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (!stopRequested_) {
    for (const auto& z : listeners_->List) {
      listenerThreads_.emplace_back([z] {
        auto status = z->Listen();
        // A listener closed by Stop has nothing to report.
        if (!status && !z->Closed()) {
          Log().Printf("ERR: Can't start listening. {}", status.error().message());
        }
      });
    }
  }
  // The listeners serve until Stop, also when all failed.
  stoppedCv_.wait(lock, [this] { return stopped_; });
}

void Runtime::Stop() {
  std::lock_guard<std::mutex> one(stopping_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    stopRequested_ = true;
  }
  // No listener thread starts from here on. Each listener's Serve returns
  // once its io_context has closed the socket, so the loops run until the
  // threads are joined.
  for (const auto& z : listeners_->List) z->Close();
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
