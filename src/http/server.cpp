#include "http/server.h"

#include <array>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "http/body.h"
#include "http/plain_stream.h"
#include "http/proxy_protocol.h"
#include "http/runtime.h"
#include "http/serve_connection.h"
#include "http/tls_stream.h"
#include "log/logger.h"
#include "platform/console.h"
#include "platform/host_port.h"
#include "platform/strings.h"

namespace zolt::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Awaitable = asio::awaitable<void>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One open connection, as a graceful stop sees it.
struct LiveConnection {
  asio::any_io_executor executor;  // the connection's io_context
  // On the executor only: what the session and the stop tell each other,
  // and how to end the connection (null once the session has ended).
  ConnectionState state;
  std::function<void()> end;
  bool cut = false;  // guarded by the core's mu
};

struct Server::Core {
  ServerOptions options;
  Handler handler;
  std::shared_ptr<asio::ssl::context> tls;  // null: plain HTTP
  std::shared_ptr<tcp::acceptor> acceptor;  // set by Listen
  // Guards acceptor and closed against a Close from another thread, and
  // what follows.
  std::mutex mu;
  bool closed = false;
  std::unordered_set<std::shared_ptr<LiveConnection>> connections;
  std::condition_variable connectionsChanged;
  bool draining = false;
  bool cutting = false;
};

namespace {

constexpr const char* kClosedText = "server closed";

int AddrsIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      host = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    } else {
      host = "[" + host + "]";
    }
  }
  return host + ":" + std::to_string(ep.port());
}

// How long a graceful stop waits for the first request of a new
// connection: one that was open but silent when the stop began, or one
// that the stop took from the listening socket's backlog.
constexpr std::chrono::seconds kFirstRequestDuringDrain{1};

// During a graceful stop, on the connection's io_context: ends c unless a
// request has begun on it by the end of kFirstRequestDuringDrain (after
// that request's answer the session ends by itself).
void EndUnlessARequestBegins(const std::shared_ptr<LiveConnection>& c) {
  auto wait = std::make_shared<asio::steady_timer>(c->executor, kFirstRequestDuringDrain);
  wait->async_wait([c, wait](const boost::system::error_code&) {
    if (!c->state.busy && c->end) c->end();
  });
}

// A session's entry in the server's connections, from its start to its
// end; made and destroyed on the session's io_context.
class Registration {
 public:
  Registration(std::shared_ptr<Server::Core> core, asio::any_io_executor executor,
               std::function<void()> end)
      : core_(std::move(core)), conn_(std::make_shared<LiveConnection>()) {
    conn_->executor = std::move(executor);
    conn_->end = std::move(end);
    bool draining;
    {
      std::lock_guard<std::mutex> lock(core_->mu);
      draining = core_->draining;
      core_->connections.insert(conn_);
    }
    // Accepted just before a stop, or taken from the backlog by it: its
    // first request is served if it begins soon.
    conn_->state.draining = draining;
    if (draining) EndUnlessARequestBegins(conn_);
  }
  ~Registration() { Release(); }
  // The session is done with its requests: what remains (a TLS goodbye,
  // bounded on its own) neither holds a graceful stop up nor counts as cut.
  void Release() {
    if (!conn_) return;
    conn_->end = nullptr;
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->connections.erase(conn_);
    if (core_->connections.empty()) core_->connectionsChanged.notify_all();
    conn_.reset();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  ConnectionState* state() { return &conn_->state; }

 private:
  std::shared_ptr<Server::Core> core_;
  std::shared_ptr<LiveConnection> conn_;
};

// The client a load balancer names in the connection's PROXY protocol
// header ("ip:port", the peer itself when the header names none); nothing
// when the connection must close: a line on standard error says why.
asio::awaitable<std::optional<std::string>> ProxiedClient(tcp::socket& socket,
                                                          const tcp::endpoint& peer,
                                                          const ServerOptions& options) {
  std::string why = "not a trusted proxy";
  if (options.ProxyProtocolFrom(peer.address())) {
    auto header = co_await ReadProxyHeader(socket, options.ReadTimeout);
    if (header) co_return EndpointText(header->source ? *header->source : peer);
    why = header.error().message();
  }
  std::string line = FormatLogHeader(Logger::kStdFlags) + "http: connection from " +
                     EndpointText(peer) + " closed: " + why + "\n";
  platform::WriteAll(2, line);
  co_return std::nullopt;
}

asio::awaitable<void> PlainSession(tcp::socket socket, std::shared_ptr<Server::Core> core) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  std::string remote = EndpointText(peer);
  if (core->options.ProxyProtocolFrom) {
    auto client = co_await ProxiedClient(socket, peer, core->options);
    if (!client) co_return;
    remote = std::move(*client);
  }
  PlainStream stream(std::move(socket));
  auto executor = stream.socket().get_executor();
  // Ends the connection under whatever the session waits for: the peer
  // sees it close, the session's own wait fails.
  auto end = [&stream] {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.Cancel();
  };
  Registration registration(core, executor, end);
  try {
    co_await ServeConnection(stream, core->options, core->handler, remote, false,
                             registration.state());
  } catch (const std::exception&) {
    // A failure in one connection ends that connection only.
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.Close();
}

std::string HandshakeErrorText(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  return ec.message();
}

asio::awaitable<void> TLSSession(tcp::socket socket, std::shared_ptr<Server::Core> core) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  socket.set_option(tcp::no_delay(true), ec);
  ConnectionAddrs addrs{EndpointText(socket.local_endpoint(ec)), EndpointText(peer)};
  if (core->options.ProxyProtocolFrom) {
    auto client = co_await ProxiedClient(socket, peer, core->options);
    if (!client) co_return;
    addrs.remote = std::move(*client);
  }
  const std::string& remote = addrs.remote;
  TLSStream stream(std::move(socket), core->tls->native_handle());
  // addrs outlives the SSL object: both belong to this coroutine frame, the
  // stream going first.
  if (stream.native_handle()) SSL_set_ex_data(stream.native_handle(), AddrsIndex(), &addrs);
  // A client that stalls in the handshake is cut off like one that stalls
  // in its request.
  stream.ExpiresAfter(core->options.ReadTimeout);
  auto hec = co_await stream.Handshake();
  if (hec) {
    // Failed handshakes are the client's business: a line on standard
    // error, nothing reported.
    std::string line = FormatLogHeader(Logger::kStdFlags) + "http: TLS handshake error from " +
                       remote + ": " + HandshakeErrorText(hec) + "\n";
    platform::WriteAll(2, line);
    stream.Close();
    co_return;
  }
  auto executor = stream.socket().get_executor();
  auto end = [&stream] {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.Cancel();
  };
  Registration registration(core, executor, end);
  try {
    co_await ServeConnection(stream, core->options, core->handler, remote, true,
                             registration.state());
  } catch (const std::exception&) {
    // A failure in one connection ends that connection only.
  }
  registration.Release();
  // Say goodbye properly, but never wait long for a peer that does not.
  stream.ExpiresAfter(std::chrono::seconds(1));
  auto sec = co_await stream.Shutdown();
  (void)sec;
  stream.Close();
}

void StartSession(tcp::socket socket, const std::shared_ptr<Server::Core>& core) {
  auto home = socket.get_executor();
  if (core->tls) {
    co_spawn(home, TLSSession(std::move(socket), core), asio::detached);
  } else {
    co_spawn(home, PlainSession(std::move(socket), core), asio::detached);
  }
}

// Connections taken from the backlog without waiting, after each one the
// loop waited for. Every wait goes through the io_context's queue behind
// the handlers of all busy connections, so taking one connection per wait
// let the backlog grow for seconds under load.
constexpr int kAcceptBurst = 64;

asio::awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor,
                                 std::shared_ptr<Server::Core> core) {
  auto executor = acceptor->get_executor();
  boost::system::error_code nbec;
  // Only the calls below that do not wait are affected.
  acceptor->non_blocking(true, nbec);
  for (;;) {
    // New connections are spread over the runtime's io_contexts.
    auto [ec, socket] = co_await acceptor->async_accept(NextIoContext(), kTuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      throw boost::system::system_error(ec);
    }
    if (ec) {
      // Out of descriptors or a connection aborted before it was accepted:
      // wait a moment and go on serving.
      asio::steady_timer pause(executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(kTuple);
      continue;
    }
    StartSession(std::move(socket), core);
    for (int n = 0; !nbec && n < kAcceptBurst; ++n) {
      tcp::socket more(NextIoContext());
      boost::system::error_code aec;
      acceptor->accept(more, aec);
      // Nothing waiting, or an error the waiting accept above deals with.
      if (aec) break;
      StartSession(std::move(more), core);
    }
  }
}

platform::Result<tcp::endpoint> ResolveListenAddr(const std::string& addr) {
  auto split = platform::SplitAddr(addr, platform::BareIPv6::kAllowed);
  if (!split) return platform::Fail("missing port in address");
  const std::string& host = split->host;
  const std::string& port = split->port;
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec && host.empty()) results = resolver.resolve("0.0.0.0", port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return platform::Fail(ec ? ec.message() : "no address");
  return results.begin()->endpoint();
}

}  // namespace

const ConnectionAddrs* ConnectionAddrsOf(const SSL* ssl) {
  return static_cast<const ConnectionAddrs*>(SSL_get_ex_data(ssl, AddrsIndex()));
}

Server::Server(ServerOptions options, Handler handler) : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
  core_->handler = std::move(handler);
}

Server::~Server() = default;

const ServerOptions& Server::Options() const {
  return core_->options;
}

void Server::SetHandler(Handler handler) {
  core_->handler = std::move(handler);
}

void Server::SetTLS(SSL_CTX* ctx) {
  // The context stays owned by the caller as well: take a reference of our
  // own, which the asio context gives back when it goes.
  SSL_CTX_up_ref(ctx);
  core_->tls = std::make_shared<asio::ssl::context>(ctx);
}

bool Server::IsTLS() const {
  return core_->tls != nullptr;
}

platform::Status Server::Listen() {
  const std::string& addr = core_->options.Addr;
  auto endpoint = ResolveListenAddr(addr);
  if (!endpoint) return platform::Fail("listen tcp " + addr + ": " + endpoint.error().message());
  auto acceptor = std::make_shared<tcp::acceptor>(IoContext());
  boost::system::error_code ec;
  acceptor->open(endpoint->protocol(), ec);
  if (!ec && endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    acceptor->set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(*endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return platform::Fail("listen tcp " + addr + ": bind: " + ec.message());
  std::lock_guard<std::mutex> lock(core_->mu);
  // A server closed meanwhile does not open: the port stays free.
  if (core_->closed) return platform::Fail("listen tcp " + addr + ": " + kClosedText);
  core_->acceptor = std::move(acceptor);
  return {};
}

platform::Status Server::Serve() {
  const std::string& addr = core_->options.Addr;
  std::promise<std::string> finished;
  auto done = finished.get_future();
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    auto acceptor = core_->acceptor;
    if (core_->closed) return platform::Fail("accept tcp " + addr + ": " + kClosedText);
    if (!acceptor) return platform::Fail("accept tcp " + addr + ": not listening");
    co_spawn(acceptor->get_executor(), AcceptLoop(acceptor, core_),
             [&finished](std::exception_ptr e) {
               std::string why = kClosedText;
               try {
                 if (e) std::rethrow_exception(e);
               } catch (const std::exception& ex) {
                 why = ex.what();
               }
               finished.set_value(why);
             });
  }
  return platform::Fail("accept tcp " + addr + ": " + done.get());
}

void Server::Close() {
  closeListener(false);
}

void Server::closeListener(bool takeBacklog, std::function<void()> then) {
  std::shared_ptr<tcp::acceptor> acceptor;
  bool first;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    first = !core_->closed;
    core_->closed = true;
    acceptor = core_->acceptor;
  }
  if (!acceptor) {
    if (then) then();
    return;
  }
  if (!first) {
    // An earlier call queued the close (or made it): then follows it on
    // the acceptor's thread.
    if (then) asio::post(acceptor->get_executor(), std::move(then));
    return;
  }
  // The acceptor belongs to its io_context's thread: it is closed there,
  // behind the start of the accept loop if that is still queued.
  asio::post(acceptor->get_executor(), [acceptor, core = core_, takeBacklog,
                                         then = std::move(then)] {
    boost::system::error_code ec;
    // Connections the kernel completed but nobody accepted yet would be
    // reset by the close, requests and all: a load balancer that sent one
    // there just before taking this instance out of its pool cannot send
    // it elsewhere. A graceful stop takes them and serves each its first
    // request.
    while (takeBacklog) {
      tcp::socket more(NextIoContext());
      acceptor->non_blocking(true, ec);
      if (ec) break;
      acceptor->accept(more, ec);
      if (ec) break;
      StartSession(std::move(more), core);
    }
    acceptor->close(ec);
    if (then) then();
  });
}

void Server::Drain() {
  std::vector<std::shared_ptr<LiveConnection>> connections;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->draining = true;
    connections.assign(core_->connections.begin(), core_->connections.end());
  }
  // The connections are told once the listening socket is closed: a
  // client that sees its idle connection end and dials again must be
  // refused, not put in a backlog that nobody takes.
  closeListener(true, [connections = std::move(connections)] {
    for (const auto& c : connections) {
      // On the connection's thread, between two steps of its session:
      // either it waits for a request (and ends now) or it serves one (and
      // ends after the response). A new connection's first request may be
      // on its way (a load balancer sends the connection, then the
      // request): it has a moment to begin.
      asio::post(c->executor, [c] {
        c->state.draining = true;
        if (c->state.busy || !c->end) return;
        if (c->state.fresh) {
          EndUnlessARequestBegins(c);
        } else {
          c->end();
        }
      });
    }
  });
}

bool Server::WaitDrained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(core_->mu);
  core_->connectionsChanged.wait_until(
      lock, deadline, [this] { return core_->connections.empty() || core_->cutting; });
  return core_->connections.empty();
}

size_t Server::Cut() {
  std::vector<std::shared_ptr<LiveConnection>> connections;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->cutting = true;
    for (const auto& c : core_->connections) {
      if (c->cut) continue;
      c->cut = true;
      connections.push_back(c);
    }
  }
  core_->connectionsChanged.notify_all();
  for (auto& c : connections) {
    asio::post(c->executor, [c] {
      c->state.draining = true;
      if (c->end) c->end();
    });
  }
  return connections.size();
}

size_t Server::Connections() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->connections.size();
}

size_t Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Drain();
  if (WaitDrained(deadline)) return 0;
  return Cut();
}

platform::Status Server::ListenAndServe() {
  if (auto st = Listen(); !st) return st;
  return Serve();
}

}  // namespace zolt::http
