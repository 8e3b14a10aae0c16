#include "inspect/checks.h"
#include "inspect/scan.h"
#include "platform/strings.h"

namespace zolt {

platform::Status checkHEADERS(const CheckContext& ctx, InspectedRequest& req) {
  // Common browser tokens such as "; Win64" would otherwise read as a
  // command separator followed by a word.
  std::string ua = req.Header.Get("User-Agent");
  ua = platform::ReplaceAll(ua, "; Win", " Win");
  ua = platform::ReplaceAll(ua, "; CPU", " CPU");
  ua = platform::ReplaceAll(ua, "; WOW", " WOW");
  return scanValue(ctx, std::move(ua), false, "UA");
}

}  // namespace zolt
