#include "http/runtime.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zolt::http {

namespace {

struct Loop {
  Loop() : io(1), guard(io.get_executor()) {}
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

struct Runtime {
  Runtime() {
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
    for (auto& loop : loops) {
      std::thread([io = &loop->io] {
        for (;;) {
          try {
            io->run();
            return;
          } catch (...) {
            // A handler that throws must not take the whole process down;
            // the thread goes back to serving.
          }
        }
      }).detach();
    }
  }
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next{0};
};

Runtime& Get() {
  // Never destroyed: detached threads run the loops until the process ends.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

}  // namespace

size_t IoContextCount() {
  return Get().loops.size();
}

boost::asio::io_context& IoContext(size_t index) {
  auto& rt = Get();
  return rt.loops[index % rt.loops.size()]->io;
}

boost::asio::io_context& NextIoContext() {
  auto& rt = Get();
  return rt.loops[rt.next.fetch_add(1, std::memory_order_relaxed) % rt.loops.size()]->io;
}

}  // namespace zolt::http
