/*
 * Turns a refused request into one clipped log line, picks its channel and counts it.
 * RefusalIsSuspect decides both the layout of the line and its channel, so the two agree. A failed
 * client request takes a separate path that logs without counting.
 */
#include "report/refusal.h"

#include <fmt/core.h>

#include "log/log_manager.h"
#include "log/log_text.h"
#include "report/attack.h"
#include "report/user.h"

namespace zolt {

bool RefusalIsSuspect(metrics::Refusal reason) {
  using R = metrics::Refusal;
  switch (reason) {
    case R::kBadRequest:
    case R::kHeaderTooLarge:
    case R::kBadChunked:
    case R::kBodyNotAllowed:
    case R::kFormTooLarge:
    case R::kBadForm:
    case R::kBadUpload:
    case R::kAutocertTrigger:
      return true;
    // A reason not listed above, including one added later, goes to the general channel.
    default:
      return false;
  }
}

std::string RefusalLine(metrics::Refusal reason, std::string_view who, std::string_view method,
                        std::string_view target, std::string_view detail) {
  std::string request;
  if (!method.empty() || !target.empty()) {
    request = ClipForLog(method, 32) + " " + ClipForLog(target, kMaxLoggedTextBytes);
  }
  const std::string what = ClipForLog(detail, kMaxLoggedTextBytes);
  const std::string_view name = metrics::RefusalName(reason);
  const std::string client = ClipForLog(who, kMaxReportedFieldBytes);
  // Only two non-empty parts get a colon: "GET /a" and "too large" give "GET /a: too large", while
  // a detail alone stands without it.
  const std::string_view colon = request.empty() || what.empty() ? "" : ": ";
  if (RefusalIsSuspect(reason)) {
    return fmt::format("{} -- REFUSED {} -- {}{}{}", client, name, request, colon, what);
  }
  // The client and the request share one part of this layout, so the space between them goes when
  // there is no request.
  return fmt::format("ERR: REFUSED {} -- {}{}{}{}{}", name, client, request.empty() ? "" : " ",
                     request, colon, what);
}

void ReportRefusal(metrics::Refusal reason, std::string_view who, std::string_view method,
                   std::string_view target, std::string_view detail) {
  metrics::CountRefused(reason);
  std::string line = RefusalLine(reason, who, method, target, detail);
  if (RefusalIsSuspect(reason)) {
    Log().ReportSuspect(line);
  } else {
    Log().Print(line);
  }
}

void ReportRefusal(metrics::Refusal reason, const http::ClientAddress& client,
                   std::string_view method, std::string_view target, std::string_view detail) {
  // The overload called here does the counting; counting here too would count the refusal twice.
  ReportRefusal(reason, User{client.IP, client.Direct}.String(), method, target, detail);
}

void ReportClientRequestFailure(std::string_view reason, std::string_view url) {
  Log().Printf("CLIENT REQUEST: {} -- {}\n", ClipForLog(reason, kMaxLoggedTextBytes),
               ClipForLog(url, kMaxLoggedTextBytes));
}

}  // namespace zolt
