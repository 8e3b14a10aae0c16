// What a proxy removes from every message it passes on: the headers that
// concern one connection only.
#pragma once

#include <string_view>

#include "http/header.h"

namespace zolt::http {

// Removes every header named in "Connection", then the hop-by-hop headers
// themselves (Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding, Upgrade).
void RemoveHopByHopHeaders(Header& h);

// Whether one of the comma-separated tokens of the "Connection" lines is
// token (lower case; the lines are compared without regard to case).
bool HasConnectionToken(const Header& h, std::string_view token);

// Whether the header asks to switch to WebSocket: "Connection" names
// "upgrade" and "Upgrade" is "websocket" (both without regard to case).
bool IsWebSocketUpgrade(const Header& h);

}  // namespace zolt::http
