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

}  // namespace zolt::http
