#include "http/client_address.h"

namespace zolt::http {

namespace {

std::string FirstEntry(const std::string& value) {
  return value.substr(0, value.find_first_of(" ,"));
}

}  // namespace

ClientAddress ClientAddressOf(const Request& req) {
  std::string direct = HostOfAddr(req.RemoteAddr);
  const std::string& first = req.Header.Get("X-Forwarded-For");
  if (first.empty()) return {direct, std::move(direct)};
  return {FirstEntry(first), std::move(direct)};
}

ClientAddress ForwardedClientAddress(const Request& req) {
  std::string direct = HostOfAddr(req.RemoteAddr);
  const auto* sent = req.Header.Values("X-Forwarded-For");
  // Without a peer address nothing is appended: the list is the client's.
  if (direct.empty()) return ClientAddressOf(req);
  if (!sent || sent->empty()) return {direct, std::move(direct)};
  return {FirstEntry(sent->front()), std::move(direct)};
}

}  // namespace zolt::http
