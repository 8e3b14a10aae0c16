#include <chrono>

#include <fmt/core.h>

#include "http/body.h"
#include "config/configuration.h"
#include "platform/html_entities.h"
#include "proxy/pipeline.h"

namespace zolt {

int64_t RequestNumber() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns % 1000000000;
}

std::string PageText(std::string_view message) {
  std::string inserted =
      message.substr(0, 4) == "<!--" ? std::string(message) : platform::EscapeHTML(message);
  return "<!DOCTYPE html>\n<html>\n\t<body>\n\t" + inserted + "\n\t</body>\n</html>\n";
}

namespace {

// The answer to a form or upload body that the checks cannot read for its
// content coding: not an attack, a request this proxy does not take; it
// names the codings it does take.
http::ResponsePtr UnsupportedCoding() {
  const std::string text = "415 " + std::string(http::StatusText(415));
  auto res = std::make_shared<http::Response>();
  res->StatusCode = 415;
  res->Header.Set("Content-Type", "text/plain; charset=utf-8");
  res->Header.Set("Accept-Encoding", "gzip, deflate");
  res->ContentLength = static_cast<int64_t>(text.size());
  res->Body = std::make_shared<http::StringBody>(text);
  return res;
}

}  // namespace

http::ResponsePtr RequestPipeline::PageResponse(Page page, const Configuration& config,
                                                std::string_view requestID) const {
  if (page == Page::kUnsupportedCoding) return UnsupportedCoding();
  auto res = std::make_shared<http::Response>();
  res->StatusCode = 200;
  std::string message;
  if (page == Page::kNotFound) {
    res->StatusCode = 404;
    message = fmt::format("{} - {}", 404, http::StatusText(404));
  } else {
    // A kept ID comes from a proxy: escaped, since the message is markup.
    const std::string id =
        requestID.empty() ? std::to_string(RequestNumber()) : platform::EscapeHTML(requestID);
    message = fmt::format(
        "<!-- ERR: SPL-C ERROR - including corrupted data. system32\\eed_ec.dll corrupted -->"
        "<h4>Your request was terminated.</h4><p><code>X-ID: {}</code></p>",
        id);
  }
  ModifyResponseHeaders(config, *res);
  res->Header.Set("Cache-Control", "no-cache, must-revalidate");
  res->Header.Set("Content-Type", "text/html;charset=utf-8");
  res->Header.Set("Vary", "Accept-Encoding");
  res->Header.Set("Pragma", "no-cache");
  std::string text = PageText(message);
  res->ContentLength = static_cast<int64_t>(text.size());
  res->Header.Set("Content-Length", std::to_string(text.size()));
  res->Body = std::make_shared<http::StringBody>(std::move(text));
  return res;
}

boost::asio::awaitable<http::ResponsePtr> RedirectToHTTPS(http::RequestPtr req) {
  auto res = http::EmptyResponse(301);
  res->Header.Set("Connection", "close");
  res->Close = true;
  // The Host as the client sent it, port included.
  res->Header.Set("Location", "https://" + req->Host + req->RequestURI);
  co_return res;
}

}  // namespace zolt
