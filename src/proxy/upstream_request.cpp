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
  // A trusted proxy's list goes on with the peer appended; anyone else's
  // list is replaced by the peer.
  std::string forwarded;
  if (client.TrustedPeer) {
    if (const auto* sent = h.Values("X-Forwarded-For")) {
      for (const auto& line : *sent) {
        if (line.empty()) continue;
        if (!forwarded.empty()) forwarded += ", ";
        forwarded += line;
      }
    }
    if (!forwarded.empty()) forwarded += ", ";
    forwarded += client.Direct;
  } else {
    forwarded = client.Direct;
  }
  h.SetCanonical("X-Forwarded-For", std::move(forwarded));
  // Backends have always received the client address twice here.
  h.SetCanonical("X-Real-Ip", client.IP);
  h.SetCanonical("X-Client-Ip", client.IP);
  h.SetCanonical("X-Proxy-Active", "1");
  h.AddCanonical("X-Real-Ip", client.IP);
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
  // The backend logs the request under the ID the client's page and the
  // JSON lines show.
  if (!ex.reported.id.empty()) h.Set("X-Request-Id", ex.reported.id);
}

}  // namespace zolt
