#include "inspect/checks.h"
#include "inspect/scan.h"
#include "platform/strings.h"

namespace zolt {

std::string UserAgentForScan(std::string_view ua) {
  std::string out;
  out.reserve(ua.size());
  for (size_t i = 0; i < ua.size(); ++i) {
    if (ua[i] == ';') {
      const std::string_view next = ua.substr(i + 1, 4);
      if (next == " Win" || next == " CPU" || next == " WOW") continue;
    }
    out.push_back(ua[i]);
  }
  return out;
}

platform::Status checkHEADERS(const CheckContext& ctx, InspectedRequest& req) {
  // Common browser tokens such as "; Win64" would otherwise read as a
  // command separator followed by a word.
  return scanValue(ctx, UserAgentForScan(req.Header.Get("User-Agent")), false, "UA");
}

}  // namespace zolt
