#include "log/log_manager.h"
#include "proxy/transport.h"
#include "report/user.h"

namespace zolt {

bool HasForbiddenUserAgentChars(std::string_view ua) {
  for (unsigned char c : ua) {
    bool allowed = (c >= 0x20 && c <= 0x5F) || (c >= 'a' && c <= 'z');
    if (!allowed) return true;
  }
  return false;
}

void Transport::ModifyRequestHeaders(http::Request& req) const {
  std::string ua = req.Header.Get("User-Agent");
  if (HasForbiddenUserAgentChars(ua)) {
    Log().ReportSuspectf("User-Agent forbidden characters: {}", ua);
  }
  // Forwarded as received; an empty value means none is sent.
  req.Header.Set("User-Agent", ua);
  auto [ip, direct] = reqIPAddress(req);
  req.Header.Set("X-Forwarded-For", ip);
  req.Header.Set("X-Real-Ip", ip);
  req.Header.Set("X-Client-Ip", ip);
  req.Header.Set("X-Proxy-Active", "1");
}

}  // namespace zolt
