/*
 * Turns an error into the page the client gets: a 404 when the error's text is exactly "Not
 * Found", otherwise a 200 that shows a request number.
 */
#include <chrono>

#include <fmt/core.h>

#include "http/body.h"
#include "platform/html_entities.h"
#include "proxy/transport.h"

namespace zolt {

// The nanoseconds within the current second, 0 to 999999999: a clock at 7.000000345 s gives 345,
// without leading zeros. Two requests can get the same number.
int64_t RequestNumber() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns % 1000000000;
}

// A message that opens with "<!--" goes in as markup, so its caller must escape any outside text
// in it; other messages are escaped here.
std::string PageText(std::string_view message) {
  std::string inserted =
      message.substr(0, 4) == "<!--" ? std::string(message) : platform::EscapeHTML(message);
  return "<!DOCTYPE html>\n<html>\n\t<body>\n\t" + inserted + "\n\t</body>\n</html>\n";
}

http::ResponsePtr Transport::ErrorResponse(const platform::Error& err) const {
  auto res = std::make_shared<http::Response>();
  res->StatusCode = 200;
  std::string message;
  if (err.message() == "Not Found") {
    res->StatusCode = 404;
    message = fmt::format("{} - {}", 404, http::StatusText(404));
  } else {
    // Whatever the error said stays out of the page.
    message = fmt::format(
        "<!-- ERR: SPL-C ERROR - including corrupted data. system32\\eed_ec.dll corrupted -->"
        "<h4>Your request was terminated.</h4><p><code>X-ID: {}</code></p>",
        RequestNumber());
  }
  // Before the Set calls, so that the page's own values stand for their names.
  ModifyResponseHeaders(res.get());
  res->Header.Set("Cache-Control", "no-cache, must-revalidate");
  res->Header.Set("Content-Type", "text/html;charset=utf-8");
  res->Header.Set("Vary", "Accept-Encoding");
  res->Header.Set("Pragma", "no-cache");
  std::string page = PageText(message);
  res->ContentLength = static_cast<int64_t>(page.size());
  res->Header.Set("Content-Length", std::to_string(page.size()));
  res->Body = std::make_shared<http::StringBody>(std::move(page));
  return res;
}

}  // namespace zolt
