#include "log/log_manager.h"
#include "log/log_text.h"
#include "proxy/pipeline.h"

namespace zolt {

bool HasForbiddenUserAgentChars(std::string_view ua) {
  for (unsigned char c : ua) {
    bool allowed = (c >= 0x20 && c <= 0x5F) || (c >= 'a' && c <= 'z');
    if (!allowed) return true;
  }
  return false;
}

void SetForwardingHeaders(http::Header& h, const http::ClientAddress& client) {
  h.Set("X-Forwarded-For", client.IP);
  // Backends have always received the client address twice here.
  h.Set("X-Real-Ip", client.IP);
  h.Set("X-Client-Ip", client.IP);
  h.Set("X-Proxy-Active", "1");
  h.Add("X-Real-Ip", client.IP);
  if (client.IP != client.Direct) h.Add("X-Forwarded-For", client.Direct);
}

void RequestPipeline::PrepareUpstreamRequest(Exchange& ex) const {
  http::Header& h = ex.request->Header;
  static const std::string kNone;
  const auto* agents = h.Values("User-Agent");
  const std::string& ua = agents && !agents->empty() ? agents->front() : kNone;
  if (HasForbiddenUserAgentChars(ua)) {
    Log().ReportSuspectf("User-Agent forbidden characters: {}",
                         ClipForLog(ua, kMaxLoggedTextBytes));
  }
  // Forwarded as received, the first line only; an empty value means none
  // is sent. A single line is left as it is.
  if (!agents || agents->size() != 1) h.Set("User-Agent", std::string(ua));
  SetForwardingHeaders(h, ex.client);
}

}  // namespace zolt
