// Who sent a request: the address the proxy believes (the first entry of
// "X-Forwarded-For") and the connection's peer.
#pragma once

#include <string>

#include "http/message.h"

namespace zolt::http {

struct ClientAddress {
  std::string IP;      // the client, as the first forwarded entry names it
  std::string Direct;  // the host part of the peer address; "" when it cannot be split
};

// The addresses of a request as it arrived: the first entry of its first
// "X-Forwarded-For" value (blanks and commas end an entry) when that value
// is not empty, else the peer.
ClientAddress ClientAddressOf(const Request& req);

// The addresses of a request as the proxy forwards it: its "X-Forwarded-For"
// list with the peer appended, so the first entry is the client's own first
// one when it sent the header (even an empty one), else the peer.
ClientAddress ForwardedClientAddress(const Request& req);

}  // namespace zolt::http
