#include "log/log_manager.h"
#include "log/log_text.h"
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
  static const std::string kNone;
  const auto* agents = req.Header.Values("User-Agent");
  const std::string& ua = agents && !agents->empty() ? agents->front() : kNone;
  if (HasForbiddenUserAgentChars(ua)) {
    Log().ReportSuspectf("User-Agent forbidden characters: {}",
                         ClipForLog(ua, kMaxLoggedTextBytes));
  }
  // Forwarded as received, the first line only; an empty value means none
  // is sent. A single line is left as it is.
  if (!agents || agents->size() != 1) req.Header.Set("User-Agent", std::string(ua));
  auto [ip, direct] = reqIPAddress(req);
  req.Header.Set("X-Forwarded-For", ip);
  req.Header.Set("X-Real-Ip", ip);
  req.Header.Set("X-Client-Ip", ip);
  req.Header.Set("X-Proxy-Active", "1");
}

}  // namespace zolt
