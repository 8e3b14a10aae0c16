// The client behind a request: the address the system believes (the first
// "X-Forwarded-For" entry, else the connection's peer) and the peer itself.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "http/message.h"

namespace zolt {

// Only the two addresses: a record of a blocked request must not keep the
// request alive (a flood of them would hold every request of the period).
struct User {
  std::string IP;
  std::string DirectIP;

  // IP alone when it equals DirectIP, else "IP (DirectIP)".
  std::string String() const;
};

// The client address and the direct address of req. The direct address is
// the host part of the peer address ("" when it cannot be split); the
// client address is the first entry of "X-Forwarded-For" (blanks count as
// separators) when that header has a non-empty first value, else the direct
// address.
std::pair<std::string, std::string> reqIPAddress(const http::Request& req);

std::shared_ptr<User> NewUser(std::shared_ptr<const http::Request> req);

}  // namespace zolt
