#include <boost/asio/awaitable.hpp>

#include "config/configuration.h"
#include "http/body.h"
#include "log/log_manager.h"
#include "proxy/front_listeners.h"
#include "proxy/transport.h"
#include "rewrite/response_body.h"

namespace zolt {

namespace {

// The part of a body already read, followed by the rest of its stream.
class PrefixedBody : public http::Body {
 public:
  PrefixedBody(std::string prefix, std::shared_ptr<http::Body> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}

  boost::asio::awaitable<platform::Result<std::string_view>> Read() override {
    if (!prefixSent_) {
      prefixSent_ = true;
      if (!prefix_.empty()) co_return std::string_view(prefix_);
    }
    co_return co_await rest_->Read();
  }

 private:
  std::string prefix_;
  std::shared_ptr<http::Body> rest_;
  bool prefixSent_ = false;
};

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
  res->Header.Set("Content-Length", std::to_string(body.size()));
  res->Header.Del("Transfer-Encoding");
  res->Body = body.empty() ? nullptr : std::make_shared<http::StringBody>(std::move(body));
}

void NoteUnrewritten(const http::Response& res) {
  Log().Printf("NOTE: response body over {} MB passed on without rewriting -- {}",
               kMaxRewriteBodyBytes >> 20, res.Request ? res.Request->URL.String() : std::string());
}

}  // namespace

boost::asio::awaitable<platform::Status> Transport::ModifyResponseBody(
    http::Response* res, const std::string& backendAddr) const {
  // Bodies are held whole only up to a bound; a larger one streams on as the
  // backend sends it (see README: response rewriting).
  if (res->ContentLength > static_cast<int64_t>(kMaxRewriteBodyBytes)) {
    NoteUnrewritten(*res);
    co_return platform::Status{};
  }
  std::string raw;
  if (res->Body) {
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
        res->Body = std::make_shared<PrefixedBody>(std::move(raw), res->Body);
        NoteUnrewritten(*res);
        co_return platform::Status{};
      }
      raw.append(*piece);
    }
  }

  auto config = zolt->Config();
  ResponseBodyInput in;
  in.contentEncoding = res->Header.Get("Content-Encoding");
  in.body = std::move(raw);
  in.isCSRF = config->IsCSRF();
  in.csrfField = res->Request ? res->Request->CSRFField : std::string();
  in.backendHost = backendAddr;
  in.publicHost = res->Request ? res->Request->URL.Host : std::string();
  if (const auto* loc = res->Header.Values("Location"); loc && !loc->empty())
    in.location = loc->front();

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
