// The backend client against a backend with random faults, on loopback.
// Two client connections take turns sending requests; for each request the
// input chooses its body size and how the backend treats it: read it whole,
// answer without reading the body, answer early and close, close without an
// answer, switch protocols unasked, cut the response short, or answer until
// close. Whatever happens, no backend connection that has carried one
// client connection's body bytes ever receives a request of the other.
//
// Each request says whose it is in a header ("X-Client: 0" or 1), and its
// body is made of its client's marker ("<0>" or "<1>"), which no header
// holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/body.h"
#include "http/client.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace zolt::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

enum Behaviour : uint8_t {
  kReadWhole,
  kIgnoreBody,
  kEarlyAndClose,
  kCloseSilently,
  kSwitchProtocols,
  kShortResponse,
  kUntilClose,
  kBehaviours
};

struct Step {
  int client;
  size_t bodySize;
  Behaviour behaviour;
};

struct Run {
  std::vector<Step> steps;
  // The raw bytes each backend connection received.
  std::vector<std::shared_ptr<std::string>> received;
  int finished = 0;
};

std::string Marker(int client) {
  return client == 0 ? "<0>" : "<1>";
}

// The step a request header names ("X-Seq: n"), -1 when none.
int SeqOf(const std::string& head) {
  const size_t at = head.find("X-Seq: ");
  if (at == std::string::npos) return -1;
  return std::atoi(head.c_str() + at + 7);
}

asio::awaitable<void> Write(tcp::socket& s, const std::string& text) {
  (void)co_await asio::async_write(s, asio::buffer(text), kTuple);
}

// One backend connection: requests parsed from what arrives (an unread body
// is parsed as what follows, as a careless backend does), each treated as
// its step says.
asio::awaitable<void> ServeBackend(tcp::socket s, std::shared_ptr<Run> run) {
  auto received = std::make_shared<std::string>();
  run->received.push_back(received);
  std::string buf;
  char chunk[65536];
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > (1 << 20)) co_return;
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) co_return;
      received->append(chunk, n);
      buf.append(chunk, n);
    }
    const std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    const int seq = SeqOf(head);
    const Behaviour b = seq >= 0 && static_cast<size_t>(seq) < run->steps.size()
                            ? run->steps[seq].behaviour
                            : kReadWhole;
    size_t length = 0;
    if (size_t at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    }
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    switch (b) {
      case kIgnoreBody:
        co_await Write(s, ok);
        continue;
      case kEarlyAndClose:
        co_await Write(s, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
        co_return;
      case kCloseSilently:
        co_return;
      case kSwitchProtocols:
        co_await Write(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n");
        continue;
      default:
        break;
    }
    while (buf.size() < length) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), kTuple);
      if (ec) co_return;
      received->append(chunk, n);
      buf.append(chunk, n);
    }
    buf.erase(0, length);
    if (b == kShortResponse) {
      co_await Write(s, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok");
      co_return;
    }
    if (b == kUntilClose) {
      co_await Write(s, "HTTP/1.1 200 OK\r\n\r\nuntil close");
      co_return;
    }
    co_await Write(s, ok);
  }
}

// The run whose requests the backend serves now; a connection keeps the run
// it was accepted in.
std::shared_ptr<Run> current;

asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), ServeBackend(std::move(s), current), asio::detached);
  }
}

asio::awaitable<void> Drive(Client& client, std::string addr, Run* run,
                            std::shared_ptr<BackendSlot> slots[2]) {
  for (size_t i = 0; i < run->steps.size(); ++i) {
    const Step& step = run->steps[i];
    auto req = std::make_shared<Request>();
    req->Method = step.bodySize > 0 ? "POST" : "GET";
    req->URL.Path = "/";
    req->Host = "backend.test";
    req->Header.Add("X-Client", std::to_string(step.client));
    req->Header.Add("X-Seq", std::to_string(i));
    req->Header.Add("Accept-Encoding", "identity");
    if (step.bodySize > 0) {
      std::string body;
      while (body.size() < step.bodySize) body += Marker(step.client);
      req->ContentLength = static_cast<int64_t>(body.size());
      req->Body = std::make_shared<StringBody>(std::move(body));
    }
    req->KeptBackend = slots[step.client];
    TLSDial plain;  // named: a defaulted argument of a coroutine miscompiles
    auto res = co_await client.Do(req, addr, plain);
    if (res && (*res)->Body) (void)co_await ReadAll(*(*res)->Body, 1 << 20);
  }
  run->finished = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  static bool accepting = false;

  auto shared = std::make_shared<Run>();
  Run& run = *shared;
  for (size_t i = 0; i + 1 < size && run.steps.size() < 16; i += 2) {
    static const size_t kSizes[] = {0, 0, 5, 700, 70000, 200000};
    run.steps.push_back({data[i] & 1, kSizes[(data[i] >> 1) % 6],
                         static_cast<Behaviour>(data[i + 1] % kBehaviours)});
  }
  if (run.steps.empty()) return 0;
  current = shared;
  if (!accepting) {
    accepting = true;
    asio::co_spawn(io, Accept(acceptor), asio::detached);
  }

  // Loading the trust store makes a client costly: one serves every run,
  // its idle connections closed at the end of each.
  static Client client([] {
    ClientOptions options;
    options.ResponseHeaderTimeout = std::chrono::milliseconds(300);
    options.IOTimeout = std::chrono::milliseconds(300);
    options.DialTimeout = std::chrono::milliseconds(300);
    return options;
  }());
  std::shared_ptr<BackendSlot> slots[2] = {std::make_shared<BackendSlot>(),
                                           std::make_shared<BackendSlot>()};
  const std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  asio::co_spawn(io, Drive(client, addr, &run, slots), asio::detached);
  while (!run.finished) io.run_one();
  slots[0]->Close();
  slots[1]->Close();
  client.CloseIdle();
  // Let the backend see the closes, so no connection outlives its run.
  io.poll();

  for (const auto& conn : run.received) {
    // The first body byte of either client on this connection.
    for (int owner = 0; owner < 2; ++owner) {
      const size_t body = conn->find(Marker(owner));
      if (body == std::string::npos) continue;
      const std::string other = "X-Client: " + std::to_string(1 - owner);
      if (conn->find(other, body) != std::string::npos) {
        std::abort();  // a request of one client behind the other's body
      }
    }
  }
  return 0;
}
