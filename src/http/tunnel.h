// Upgraded connections: after a backend has switched protocols (WebSocket),
// the client connection and the backend connection carry bytes both ways
// until either side closes or both stay silent too long. The process holds
// a bounded number of them; a place is taken before the backend is asked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace zolt::http {

// Upgraded connections open now in the process, with the upgrade requests
// that hold a place while their backend answers.
size_t OpenTunnels();

// One place among the open tunnels, given back when it goes.
class TunnelPlace {
 public:
  // A place, or null when limit places are taken already.
  static std::unique_ptr<TunnelPlace> Take(size_t limit);
  ~TunnelPlace();
  TunnelPlace(const TunnelPlace&) = delete;
  TunnelPlace& operator=(const TunnelPlace&) = delete;

 private:
  TunnelPlace() = default;
};

// The backend side of an upgraded connection. It lives on the io_context
// of the client connection that asked for it.
class UpgradedConn {
 public:
  using IoResult = std::tuple<boost::system::error_code, size_t>;
  virtual ~UpgradedConn() = default;
  // Bytes the backend sent behind its 101, read with the header; handed
  // out once, before anything ReadSome reads.
  virtual std::string TakeEarlyBytes() = 0;
  virtual boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buffer) = 0;
  // Writes all of buffer.
  virtual boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buffer) = 0;
  // Ends the waiting reads and writes and closes the connection.
  virtual void Cut() = 0;
};

// What a 101 response carries to the server: the backend connection to
// copy to and from, how long both may be silent, and the tunnel's place.
struct Upgrade {
  std::unique_ptr<UpgradedConn> backend;
  std::chrono::milliseconds idleTimeout{300000};
  std::unique_ptr<TunnelPlace> place;
};

}  // namespace zolt::http
