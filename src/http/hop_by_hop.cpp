/*
 * Strips the headers that belong to a single connection and looks up tokens in Connection. Removal
 * reads the names Connection lists before it drops the fixed set, because Connection itself is in
 * that set. The fixed names are compared byte for byte, which relies on Header storing names in
 * canonical form.
 */
#include "http/hop_by_hop.h"

#include "platform/strings.h"

namespace zolt::http {

namespace {

// The hop-by-hop names in canonical spelling, told apart by length first:
// every entry of every proxied message is checked, twice.
bool IsHopByHop(std::string_view name) {
  switch (name.size()) {
    case 2:
      return name == "Te";
    case 7:
      return name == "Trailer" || name == "Upgrade";
    case 10:
      return name == "Connection" || name == "Keep-Alive";
    case 16:
      return name == "Proxy-Connection";
    case 17:
      return name == "Transfer-Encoding";
    case 18:
      return name == "Proxy-Authenticate";
    case 19:
      return name == "Proxy-Authorization";
    default:
      return false;
  }
}

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  if (const auto* conn = h.Values("Connection")) {
    // A name that is hop-by-hop anyway (the usual "keep-alive") goes in
    // the pass below.
    std::vector<std::string> named;
    // Names are gathered before any is deleted: erasing an entry shifts those behind it and would
    // leave conn dangling. For "keep-alive, x-foo" only X-Foo is gathered.
    for (std::string_view rest : *conn) {
      for (;;) {
        const size_t comma = rest.find(',');
        const auto name = platform::TrimSpace(rest.substr(0, comma));
        if (!name.empty()) {
          std::string key = CanonicalHeaderKey(name);
          if (!IsHopByHop(key)) named.push_back(std::move(key));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    for (const auto& name : named) h.Del(name);
  }
  h.DelIf([](const Header::Entry& e) { return IsHopByHop(e.name); });
}

bool HasConnectionToken(const Header& h, std::string_view token) {
  const auto* conn = h.Values("Connection");
  if (!conn) return false;
  for (std::string_view rest : *conn) {
    for (;;) {
      const size_t comma = rest.find(',');
      // Only the header's side is lowered, so a token holding capitals never matches. Without a
      // comma, substr takes the whole rest.
      if (platform::ToLowerASCII(platform::TrimSpace(rest.substr(0, comma))) == token) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool IsWebSocketUpgrade(const Header& h) {
  // The first Upgrade value is compared whole, so "websocket, foo" does not count.
  return HasConnectionToken(h, "upgrade") &&
         platform::ToLowerASCII(platform::TrimSpace(h.Get("Upgrade"))) == "websocket";
}

}  // namespace zolt::http
