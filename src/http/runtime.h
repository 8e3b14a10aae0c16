// The process's network runtime: io_contexts, each run by a thread of its
// own. A connection lives on one of them for its whole life, so its work
// never crosses threads; backend connections are pooled per io_context for
// the same reason.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace zolt::http {

// A fixed set of io_contexts with one joinable thread each; the threads run
// from construction until Stop.
class IoContexts {
 public:
  // One io_context per processor.
  IoContexts();
  explicit IoContexts(size_t count);
  // Stops and joins.
  ~IoContexts();
  IoContexts(const IoContexts&) = delete;
  IoContexts& operator=(const IoContexts&) = delete;

  size_t size() const { return loops_.size(); }
  boost::asio::io_context& at(size_t index);
  // The io_context that takes the next new connection (round robin).
  boost::asio::io_context& next();

  // Stops every io_context, joins the threads and destroys the work still
  // queued (suspended coroutines included) while all the io_contexts still
  // exist, so that an object of one loop released by another's work finds
  // its loop in place. Idempotent; callable from any thread but the
  // loops' own.
  void Stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  std::mutex stopMu_;
  bool stopped_ = false;
};

// Makes loops the io_contexts that IoContext and NextIoContext hand out,
// until the returned object goes; the owner of loops keeps them alive that
// long. Without one installed, a default set (one io_context per processor)
// is made on first use and stopped at exit: that is for tests and tools
// that never build a runtime.
class IoContextsInstalled {
 public:
  explicit IoContextsInstalled(IoContexts& loops);
  ~IoContextsInstalled();
  IoContextsInstalled(const IoContextsInstalled&) = delete;
  IoContextsInstalled& operator=(const IoContextsInstalled&) = delete;

 private:
  IoContexts* previous_;
};

size_t IoContextCount();
boost::asio::io_context& IoContext(size_t index = 0);
// The io_context that takes the next new connection (round robin).
boost::asio::io_context& NextIoContext();

}  // namespace zolt::http
