// Who sent a request: the client the proxy believes and the connection's
// peer. "X-Forwarded-For" is believed only as far as trusted proxies vouch
// for it.
#pragma once

#include <string>

#include "http/message.h"
#include "platform/ip_set.h"

namespace zolt::http {

struct ClientAddress {
  std::string IP;      // the client
  std::string Direct;  // the host part of the peer address; "" when it cannot be split
  // Whether the peer is a trusted proxy: its "X-Forwarded-For" list goes on
  // to the backend, extended by the peer.
  bool TrustedPeer = false;
};

// The client of a request as it arrived. From a peer outside trusted,
// "X-Forwarded-For" is ignored and the peer is the client. From a trusted
// peer, the entries of every "X-Forwarded-For" line (comma-separated,
// blanks trimmed) are walked from the right: the first address that is not
// trusted is the client, the leftmost when all are. An entry that is not an
// IP address ends the walk; the client is then the nearest address to its
// right (the peer when there is none).
ClientAddress ClientAddressOf(const Request& req, const platform::IPSet& trusted);

}  // namespace zolt::http
