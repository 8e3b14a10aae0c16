// The request and response records that zolt's own code works on. They
// carry no networking types: the server fills a Request from the wire, the
// proxy changes it, the backend client sends it, and a Response travels the
// other way. Copies share the body (a shared reference), as a proxied copy
// of a request must.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.h"
#include "platform/error.h"

namespace zolt::http {

class Body;
class BackendSlot;
struct Upgrade;

// The parts of a request URL. Path and RawQuery are kept as received
// (escaped), so that what goes to the backend is what the client sent.
// A "#" in a request target belongs to its path or query: clients do not
// send fragments, so a URL here has none.
struct Url {
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::string RawQuery;
  bool ForceQuery = false;  // a "?" with nothing after it

  // Path and query as they go into a request line ("/" for an empty path).
  std::string RequestURI() const;
  // The same, appended to out.
  void AppendRequestURI(std::string& out) const;
  // The whole URL: scheme://host, path and ?query, as present.
  std::string String() const;
};

// Splits a request target: origin form "/p?q", absolute form
// "http://h/p?q", "*", and for CONNECT the authority form "h:443". Any
// byte but a control character or a blank may appear; path and query are
// kept as received, byte for byte. Fails for a target of another form or
// a path whose escapes do not decode; the query is never looked into.
platform::Result<Url> ParseRequestTarget(std::string_view target, std::string_view method = {});

struct Request {
  std::string Method;
  Url URL;
  int Version = 11;  // 10 or 11
  http::Header Header;
  // -1 when the length is not known in advance (chunked).
  int64_t ContentLength = 0;
  std::shared_ptr<http::Body> Body;  // null: no body
  std::string Host;                  // the Host header, or the host of an absolute target
  std::string RemoteAddr;            // "ip:port" of the connection's peer
  std::string RequestURI;            // the request target exactly as received
  bool TLS = false;                  // whether the client's connection is TLS
  // Set by the server, one per client connection: where the backend client
  // keeps a backend connection that may serve only this client connection.
  std::shared_ptr<BackendSlot> KeptBackend;
};

// An interim (1xx) answer that goes to the client before the final one.
struct InterimResponse {
  int StatusCode = 103;
  http::Header Header;
};

struct Response {
  int StatusCode = 200;
  http::Header Header;
  // -1 when the length is not known in advance.
  int64_t ContentLength = -1;
  std::shared_ptr<http::Body> Body;  // null: no body
  std::shared_ptr<const http::Request> Request;
  // Closes the client connection after this response.
  bool Close = false;
  // The next request on the client connection waits behind the other work
  // of its thread: set on refusals, so that a client flooding zolt with
  // requests it refuses gets what the other clients leave.
  bool LowPriority = false;
  // Early Hints the backend sent before this response, in order.
  std::vector<InterimResponse> Interim;
  // A body that may never end (an event stream): its header goes out at
  // once, and each piece of it as it comes, under a write deadline per piece.
  bool Streaming = false;
  // Set on a 101 to an upgrade request: after this response the server
  // copies bytes between the client and this backend connection.
  std::shared_ptr<http::Upgrade> Upgraded;
};

using RequestPtr = std::shared_ptr<Request>;
using ResponsePtr = std::shared_ptr<Response>;

// The standard reason phrase of a status code ("Not Found"), "" if unknown.
std::string_view StatusText(int code);

// The host part of "host:port" or "[v6]:port", brackets removed; "" when
// the text has no port.
std::string HostOfAddr(std::string_view addr);

// A response with the given status, an empty body and Content-Length 0.
ResponsePtr EmptyResponse(int code);

}  // namespace zolt::http
