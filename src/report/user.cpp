#include "report/user.h"

namespace zolt {

std::string User::String() const {
  if (IP == DirectIP) return IP;
  return IP + " (" + DirectIP + ")";
}

std::pair<std::string, std::string> reqIPAddress(const http::Request& req) {
  std::string direct = http::HostOfAddr(req.RemoteAddr);
  const std::string& first = req.Header.Get("X-Forwarded-For");
  if (first.empty()) return {direct, direct};
  auto end = first.find_first_of(" ,");
  return {first.substr(0, end), std::move(direct)};
}

std::shared_ptr<User> NewUser(std::shared_ptr<const http::Request> req) {
  auto user = std::make_shared<User>();
  if (req) {
    auto [ip, direct] = reqIPAddress(*req);
    user->IP = std::move(ip);
    user->DirectIP = std::move(direct);
  }
  return user;
}

}  // namespace zolt
