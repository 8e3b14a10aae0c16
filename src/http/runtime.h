// The process's network runtime: one io_context, run by one thread per
// processor. Every server and backend client of the process shares it.
#pragma once

namespace boost::asio {
class io_context;
}

namespace zolt::http {

// The shared io_context; its threads start on first use and run until the
// process ends.
boost::asio::io_context& IoContext();

}  // namespace zolt::http
