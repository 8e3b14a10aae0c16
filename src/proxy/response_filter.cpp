#include <algorithm>
#include <iterator>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "config/configuration.h"
#include "http/body.h"
#include "http/gzip_body.h"
#include "http/header_lookup.h"
#include "log/log_manager.h"
#include "log/log_text.h"
#include "metrics/metrics.h"
#include "platform/gzip.h"
#include "platform/strings.h"
#include "proxy/pipeline.h"
#include "report/refusal.h"
#include "rewrite/response_body.h"

namespace zolt {

namespace {

// A body whose stream failed: writing it fails at once, which ends the
// client connection before anything of the response is sent.
class BrokenBody : public http::Body {
 public:
  explicit BrokenBody(platform::Error why) : why_(std::move(why)) {}
  boost::asio::awaitable<platform::Result<std::string_view>> Read() override {
    co_return platform::Fail(why_);
  }

 private:
  platform::Error why_;
};

void SetBody(http::Response* res, std::string body) {
  res->ContentLength = static_cast<int64_t>(body.size());
  std::string length = std::to_string(body.size());
  // Usually the backend's framing was this length already: nothing to change.
  const auto [lengths, transfer] =
      http::ValuesOf(res->Header, {"Content-Length", "Transfer-Encoding"});
  if (!lengths || lengths->size() != 1 || lengths->front() != length)
    res->Header.SetCanonical("Content-Length", std::move(length));
  if (transfer) res->Header.Del("Transfer-Encoding");
  res->Body = body.empty() ? nullptr : std::make_shared<http::StringBody>(std::move(body));
}

void NoteUnrewritten(const http::Response& res) {
  Log().Printf("NOTE: response body over {} MB passed on without rewriting -- {}",
               kMaxRewriteBodyBytes >> 20, res.Request ? res.Request->URL.String() : std::string());
}

// One line for a response whose body did not go out: a fatal leak or a
// body that could not be unpacked is a refusal (the client gets the status
// with an empty body); a body that broke off is the backend's failure.
void SayUnrewritten(const Exchange& ex, const platform::Error& err) {
  const http::Request& req = *ex.request;
  if (platform::HasPrefix(err.message(), "Read body: ")) {
    Log().Printf("BACKEND RESPONSE: {} -- {}\n", err.message(),
                 ClipForLog(req.URL.String(), kMaxLoggedTextBytes));
    return;
  }
  ReportRefusal(IsFatalLeak(err) ? metrics::Refusal::kLeak : metrics::Refusal::kBadResponseBody,
                ex.client, req.Method, req.RequestURI, err.message());
}

// KeepsBody of a response whose Content-Type is type, which the filter has
// read already.
bool KeepsBodyOfType(const http::Response& res, std::string_view type,
                     std::string_view requestPath) {
  if (type == "application/octet-stream" || type == "application/x-msdos-program") {
    const std::string_view ranges = res.Header.Get("Accept-Ranges");
    if (!ranges.empty() && ranges != "0") return true;
  }
  auto slash = requestPath.rfind('/');
  std::string_view last =
      slash == std::string_view::npos ? requestPath : requestPath.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = last.substr(dot);
  static constexpr std::string_view kStatic[] = {".css", ".less", ".scss",  ".ico",
                                                 ".js",  ".woff", ".woff2", ".png",
                                                 ".jpg", ".jpeg", ".gif",   ".ttf"};
  for (auto s : kStatic) {
    if (platform::EqualFoldASCII(ext, s)) return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<void> RequestPipeline::FilterResponse(const Exchange& ex,
                                                             http::Response& res) const {
  ModifyResponseHeaders(*ex.config, res);
  // A switched protocol has no body here; an event stream is passed on as
  // it comes, or its client would wait for an end that never comes.
  if (res.Upgraded) co_return;
  const std::string_view type = res.Header.Get("Content-Type");
  if (IsStreamingType(type)) {
    res.Streaming = true;
    co_return;
  }
  if (KeepsBodyOfType(res, type,
                      res.Request ? std::string_view(res.Request->URL.Path) : std::string_view()))
    co_return;
  // A failure has set what the client gets: the status and headers with an
  // empty body, or a body that ends the connection.
  platform::Status rewritten = co_await rewriteBody(ex, res);
  if (!rewritten) SayUnrewritten(ex, rewritten.error());
}

void RequestPipeline::ModifyResponseHeaders(const Configuration& config,
                                            http::Response& res) const {
  auto& h = res.Header;
  // One pass; the names as the header stores them (X-AspNet-Version is kept
  // as X-Aspnet-Version).
  static constexpr std::string_view kRevealing[] = {"Server", "X-Powered-By", "X-Aspnet-Version",
                                                    "X-Aspnetmvc-Version"};
  h.DelIf([](const http::Header::Entry& e) {
    return std::find(std::begin(kRevealing), std::end(kRevealing), e.name) != std::end(kRevealing);
  });
  // Names in their canonical spelling, as the client sees them.
  h.SetCanonical("X-Zolt", "01111010011011110110110001110100");
  h.SetIfEmptyCanonical("X-Frame-Options", "SAMEORIGIN");
  h.SetIfEmptyCanonical("X-Xss-Protection", "1; mode=block");
  h.SetIfEmptyCanonical("X-Content-Type-Options", "nosniff");
  h.SetIfEmptyCanonical("Referrer-Policy", "no-referrer");
  if (config.AlwaysHTTPS) {
    h.SetIfEmptyCanonical("Strict-Transport-Security", "max-age=31795200");
  }
}

bool KeepsBody(const http::Response& res, std::string_view requestPath) {
  return KeepsBodyOfType(res, res.Header.Get("Content-Type"), requestPath);
}

bool IsStreamingType(std::string_view contentType) {
  const std::string_view type = platform::TrimSpace(contentType.substr(0, contentType.find(';')));
  return platform::EqualFoldASCII(type, "text/event-stream") ||
         platform::EqualFoldASCII(type, "application/x-ndjson");
}

boost::asio::awaitable<platform::Status> RequestPipeline::rewriteBody(
    const Exchange& ex, http::Response& response) const {
  http::Response* res = &response;
  // Bodies are held whole only up to a bound; a larger one streams on as the
  // backend sends it (see README: response rewriting).
  if (res->ContentLength > static_cast<int64_t>(kMaxRewriteBodyBytes)) {
    NoteUnrewritten(*res);
    co_return platform::Status{};
  }
  std::string raw;
  bool whole = false;  // raw holds the whole body already
  if (res->Body) {
    if (auto packed = http::UnreadGunzipSource(*res->Body)) {
      // A gzip stream that the backend client would unpack piece by piece:
      // read packed and unpacked at once, which is several times faster.
      // When it is not a well-formed stream within the bound, what was read
      // is unpacked piece by piece after all, which meets what is wrong
      // just where it always did.
      std::string gz;
      std::shared_ptr<http::Body> rest = packed;
      for (;;) {
        auto piece = co_await packed->Read();
        if (!piece) {
          rest = std::make_shared<BrokenBody>(piece.error());
          break;
        }
        if (piece->empty()) {
          rest = nullptr;
          break;
        }
        gz.append(*piece);
        if (gz.size() > kMaxRewriteBodyBytes) break;
      }
      auto unpacked = rest ? std::nullopt : platform::GunzipWhole(gz, kMaxRewriteBodyBytes, false);
      if (unpacked) {
        raw = std::move(*unpacked);
        whole = true;
      } else {
        res->Body = http::NewGunzipBody(std::make_shared<http::ResumedBody>(std::move(gz), rest));
      }
    } else if (res->ContentLength > 0) {
      raw.reserve(static_cast<size_t>(res->ContentLength));
    }
  }
  if (res->Body && !whole) {
    for (;;) {
      auto piece = co_await res->Body->Read();
      if (!piece) {
        // Nothing of a body that broke off goes out, and the response must
        // not pass for a complete one (an empty page with a matching
        // length would): the client connection closes without it.
        res->Body = std::make_shared<BrokenBody>(piece.error());
        co_return platform::Fail(piece.error().wrap("Read body"));
      }
      if (piece->empty()) break;
      if (raw.size() + piece->size() > kMaxRewriteBodyBytes) {
        raw.append(*piece);
        res->Body = std::make_shared<http::ResumedBody>(std::move(raw), res->Body);
        NoteUnrewritten(*res);
        co_return platform::Status{};
      }
      raw.append(*piece);
    }
  }

  ResponseBodyInput in;
  const auto [encoding, loc] = http::ValuesOf(res->Header, {"Content-Encoding", "Location"});
  in.contentEncoding = http::FirstValue(encoding);
  in.body = std::move(raw);
  in.isCSRF = ex.config->IsCSRF();
  in.csrfField = ex.csrfField;
  in.backendHost = ex.backend;
  if (res->Request) in.publicHost = res->Request->URL.Host;
  if (loc && !loc->empty()) in.location = loc->front();

  auto out = ::zolt::ModifyResponseBody(std::move(in));
  if (!out) {
    SetBody(res, "");
    co_return platform::Fail(out.error());
  }
  if (out->location) res->Header.Set("Location", *out->location);
  SetBody(res, std::move(out->body));
  co_return platform::Status{};
}

}  // namespace zolt
