// The client of an attack record: the address the system believes and the
// connection's peer.
#pragma once

#include <memory>
#include <string>

#include "http/client_address.h"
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

// The user of a request as it arrived (http::ClientAddressOf), with the
// trusted proxies in force.
std::shared_ptr<User> NewUser(std::shared_ptr<const http::Request> req,
                              const platform::IPSet& trusted);

}  // namespace zolt
