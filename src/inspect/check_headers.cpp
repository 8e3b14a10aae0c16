#include "inspect/checks.h"
#include "inspect/scan.h"
#include "platform/strings.h"

namespace zolt {

std::string UserAgentForScan(std::string_view ua) {
  std::string out;
  out.reserve(ua.size());
  // The runs between the semicolons that go, each appended whole.
  size_t from = 0;
  for (size_t i = ua.find(';'); i != std::string_view::npos; i = ua.find(';', i + 1)) {
    const std::string_view next = ua.substr(i + 1, 4);
    if (next == " Win" || next == " CPU" || next == " WOW") {
      out.append(ua.substr(from, i - from));
      from = i + 1;
    }
  }
  out.append(ua.substr(from));
  return out;
}

platform::Status checkHEADERS(const CheckContext& ctx, InspectedRequest& req) {
  // Common browser tokens such as "; Win64" would otherwise read as a
  // command separator followed by a word.
  return scanValue(ctx, UserAgentForScan(req.Header.Get("User-Agent")), false, "UA");
}

}  // namespace zolt
