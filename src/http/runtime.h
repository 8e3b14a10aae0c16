// The process's network runtime: one io_context per processor, each run by
// its own thread. A connection lives on one of them for its whole life, so
// its work never crosses threads; backend connections are pooled per
// io_context for the same reason.
#pragma once

#include <cstddef>

namespace boost::asio {
class io_context;
}

namespace zolt::http {

// The io_contexts; their threads start on first use and run until the
// process ends.
size_t IoContextCount();
boost::asio::io_context& IoContext(size_t index = 0);
// The io_context that takes the next new connection (round robin).
boost::asio::io_context& NextIoContext();

}  // namespace zolt::http
