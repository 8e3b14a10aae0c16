#include "http/runtime.h"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zolt::http {

namespace {

struct Runtime {
  Runtime() : io(static_cast<int>(Threads())), guard(io.get_executor()) {
    for (unsigned i = 0; i < Threads(); ++i) {
      std::thread([this] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            // A handler that throws must not take the whole process down;
            // the thread goes back to serving.
          }
        }
      }).detach();
    }
  }
  static unsigned Threads() { return std::max(1u, std::thread::hardware_concurrency()); }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
};

}  // namespace

boost::asio::io_context& IoContext() {
  // Never destroyed: detached threads run it until the process ends.
  static Runtime* runtime = new Runtime();
  return runtime->io;
}

}  // namespace zolt::http
