/*
 * Formats a client's two addresses for reports and fills them from a request; a null request gives
 * a user with both addresses empty.
 */
#include "report/user.h"

namespace zolt {

std::string User::String() const {
  if (IP == DirectIP) return IP;
  return IP + " (" + DirectIP + ")";
}

std::shared_ptr<User> NewUser(std::shared_ptr<const http::Request> req,
                              const platform::IPSet& trusted) {
  auto user = std::make_shared<User>();
  if (req) {
    auto client = http::ClientAddressOf(*req, trusted);
    user->IP = std::move(client.IP);
    user->DirectIP = std::move(client.Direct);
  }
  return user;
}

}  // namespace zolt
