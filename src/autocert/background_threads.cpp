#include "autocert/background_threads.h"

namespace zolt::autocert {

BackgroundThreads::~BackgroundThreads() {
  std::vector<Running> running;
  {
    std::lock_guard<std::mutex> g(mu_);
    running.swap(running_);
  }
  for (auto& r : running) {
    if (r.thread.get_id() == std::this_thread::get_id()) {
      r.thread.detach();
    } else {
      r.thread.join();
    }
  }
}

void BackgroundThreads::Start(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([fn = std::move(fn), done]() mutable {
    fn();
    // What fn captured goes before the thread counts as done.
    fn = nullptr;
    done->store(true, std::memory_order_release);
  });
  std::vector<Running> finished;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
    running_.push_back(Running{std::move(done), std::move(thread)});
  }
  // Finished threads are at most returning: joining them is quick.
  for (auto& r : finished) r.thread.join();
}

}  // namespace zolt::autocert
