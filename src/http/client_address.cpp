#include "http/client_address.h"

namespace zolt::http {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The walk over the forwarded entries, rightmost first. nearest is the
// entry (or the peer) the client is when the walk ends without an
// untrusted address.
std::string_view Walk(const HeaderValues& lines, const platform::IPSet& trusted,
                      std::string_view nearest) {
  for (size_t i = lines.size(); i-- > 0;) {
    std::string_view rest = lines[i];
    for (;;) {
      const size_t comma = rest.rfind(',');
      std::string_view entry =
          TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      auto ip = platform::ParseIP(entry);
      if (!ip) return nearest;
      if (!trusted.Contains(*ip)) return entry;
      nearest = entry;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return nearest;
}

}  // namespace

ClientAddress ClientAddressOf(const Request& req, const platform::IPSet& trusted) {
  ClientAddress client;
  client.Direct = HostOfAddr(req.RemoteAddr);
  client.TrustedPeer = trusted.Contains(client.Direct);
  const auto* sent = req.Header.Values("X-Forwarded-For");
  if (!client.TrustedPeer || !sent) {
    client.IP = client.Direct;
  } else {
    client.IP = std::string(Walk(*sent, trusted, client.Direct));
  }
  return client;
}

}  // namespace zolt::http
