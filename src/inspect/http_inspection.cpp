#include "inspect/http_inspection.h"

#include <algorithm>
#include <optional>

#include "http/body.h"
#include "inspect/check_upload.h"
#include "inspect/checks.h"
#include "inspect/sanitized_fields.h"
#include "platform/strings.h"
#include "report/attack.h"

namespace zolt {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first bytes of a body that a check may read, taken from the
// connection before the (synchronous) checks run.
class PrefetchedBody : public RequestBody {
 public:
  PrefetchedBody(std::string bytes, size_t limit, bool complete, std::optional<platform::Error> err)
      : bytes_(std::move(bytes)), limit_(limit), complete_(complete), err_(std::move(err)) {}

  platform::Result<std::string> ReadAtMost(size_t limit) override {
    if (err_) return platform::Fail(*err_);
    // A check asking for more than was taken would see a shortened body
    // as if it were whole.
    if (limit > limit_ && !complete_) return platform::Fail("request body was not read in full");
    return bytes_.substr(0, limit + 1);
  }

  const std::string& Bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t limit_;
  bool complete_;
  std::optional<platform::Error> err_;
};

// What the checks see of a body that they are not expected to read: it
// stays on the connection and streams to the backend.
class UnreadBody : public RequestBody {
 public:
  platform::Result<std::string> ReadAtMost(size_t) override {
    return platform::Fail("request body is not available to this check");
  }
};

// The bytes already taken from the connection, then the rest of it.
class ResumedBody : public http::Body {
 public:
  ResumedBody(std::string head, std::shared_ptr<http::Body> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  boost::asio::awaitable<platform::Result<std::string_view>> Read() override {
    if (!headDone_) {
      headDone_ = true;
      if (!head_.empty()) co_return std::string_view(head_);
    }
    if (!rest_) co_return std::string_view();
    auto piece = co_await rest_->Read();
    co_return piece;
  }

 private:
  std::string head_;
  std::shared_ptr<http::Body> rest_;
  bool headDone_ = false;
};

struct Prefetch {
  std::string bytes;
  bool complete = false;  // the body ended within the bytes taken
  std::optional<platform::Error> err;
};

// Takes at most limit + 1 bytes of body; what a piece brings beyond that
// is kept too, so that nothing is lost should the body go on unchanged.
boost::asio::awaitable<Prefetch> prefetch(http::Body& body, size_t limit) {
  Prefetch p;
  while (p.bytes.size() <= limit) {
    auto piece = co_await body.Read();
    if (!piece) {
      p.err = piece.error();
      co_return p;
    }
    if (piece->empty()) {
      p.complete = true;
      co_return p;
    }
    p.bytes.append(*piece);
  }
  co_return p;
}

bool carriesForm(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// How much of the body the pipeline will read: an upload up to its size
// limit (nothing when its declared length is over it already), a form body
// up to the form limit when the form check reads it; 0 for none.
size_t bodyNeed(const InspectedRequest& view, const Configuration& config) {
  const std::string type =
      platform::ToLowerASCII(platform::TrimSpace(view.Header.Get("Content-Type")));
  if (type.starts_with("multipart/form-data;")) {
    const size_t limit = UploadLimitBytes(config);
    if (view.ContentLength > 0 && static_cast<uint64_t>(view.ContentLength) > limit) return 0;
    return limit;
  }
  if (type.starts_with("application/x-www-form-urlencoded") && carriesForm(view.Method) &&
      view.ContentLength != 0)
    return kMaxFormBytes;
  return 0;
}

platform::MIMEHeader toMIME(const http::Header& h) {
  platform::MIMEHeader out;
  for (const auto& e : h.Entries())
    for (const auto& v : e.values) out.Add(e.name, v);
  return out;
}

http::Header toHTTP(const platform::MIMEHeader& h) {
  http::Header out;
  for (const auto& [name, values] : h.entries())
    for (const auto& v : values) out.Add(name, v);
  return out;
}

}  // namespace

std::string DecodedPath(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out += escaped[i];
      continue;
    }
    if (i + 2 >= escaped.size()) return std::string(escaped);
    const int hi = hexValue(escaped[i + 1]), lo = hexValue(escaped[i + 2]);
    if (hi < 0 || lo < 0) return std::string(escaped);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

boost::asio::awaitable<platform::Status> InspectHTTPRequest(
    http::RequestPtr req, std::shared_ptr<const Configuration> config) {
  InspectedRequest view;
  view.Method = req->Method;
  view.RequestURI = req->RequestURI;
  view.Path = DecodedPath(req->URL.Path);
  view.RawQuery = req->URL.RawQuery;
  view.Header = toMIME(req->Header);
  view.ContentLength = req->Body ? req->ContentLength : 0;

  std::shared_ptr<PrefetchedBody> taken;
  if (req->Body) {
    if (const size_t need = bodyNeed(view, *config); need > 0) {
      Prefetch p = co_await prefetch(*req->Body, need);
      taken =
          std::make_shared<PrefetchedBody>(std::move(p.bytes), need, p.complete, std::move(p.err));
      view.Body = taken;
    } else {
      view.Body = std::make_shared<UnreadBody>();
    }
  }

  CheckContext ctx;
  ctx.config = config;
  ctx.report = [req](std::string_view vector, std::shared_ptr<InjectionDetector> detector,
                     std::shared_ptr<FormSanitizer> sanitizer) {
    std::shared_ptr<const SanitizedFields> fields;
    if (sanitizer) fields = std::make_shared<FormSanitizerFields>(std::move(sanitizer));
    Report(std::string(vector), req, std::move(detector), std::move(fields));
  };
  ctx.checkUPLOAD = checkUPLOAD;

  platform::Status verdict = CheckRequest(ctx, view);
  if (!verdict) co_return verdict;

  req->URL.RawQuery = view.RawQuery;
  req->Header = toHTTP(view.Header);
  if (const auto* rebuilt = dynamic_cast<const BufferedBody*>(view.Body.get())) {
    // A rewritten body goes out with its own length, also when the client
    // sent it chunked.
    req->Body = std::make_shared<http::StringBody>(rebuilt->Bytes());
    req->ContentLength = view.ContentLength;
  } else if (taken) {
    // Taken from the connection but left as it was: it goes on whole.
    req->Body = std::make_shared<ResumedBody>(taken->Bytes(), req->Body);
  }
  co_return verdict;
}

}  // namespace zolt
