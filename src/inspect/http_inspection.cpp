#include "inspect/http_inspection.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "http/body.h"
#include "inspect/check_upload.h"
#include "inspect/checks.h"
#include "inspect/json_body.h"
#include "inspect/sanitized_fields.h"
#include "log/log_manager.h"
#include "metrics/metrics.h"
#include "log/log_text.h"
#include "platform/gofmt.h"
#include "platform/gzip.h"
#include "platform/query_escape.h"
#include "platform/strings.h"
#include "report/attack.h"
#include "report/refusal.h"

namespace zolt {

namespace {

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
  bool Failed() const { return err_.has_value(); }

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

// What the checks see of a form or upload body packed in a coding that
// zolt cannot unpack. Whether a check asked for it tells the pipeline that
// the body, not something before it, ended the request.
class UnpackableBody : public RequestBody {
 public:
  explicit UnpackableBody(std::string coding) : coding_(std::move(coding)) {}
  platform::Result<std::string> ReadAtMost(size_t) override {
    asked_ = true;
    return platform::Fail("unsupported Content-Encoding " + platform::Quote(coding_));
  }
  bool Asked() const { return asked_; }
  const std::string& Coding() const { return coding_; }

 private:
  std::string coding_;
  bool asked_ = false;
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

// Room for the packed form of a body of at most limit bytes. No encoder
// makes more of data that does not compress than its stored blocks (5
// bytes in 65,535) and a header and trailer per layer; a packed body
// beyond this is not held in memory.
size_t packedBound(size_t limit) {
  return limit + limit / 1024 + 1024;
}

// How much of the body the pipeline will read, counted after unpacking: an
// upload up to its size limit (nothing when its declared length is over
// it already), a form body up to the form limit when the form check reads
// it; 0 for none.
size_t bodyNeed(const InspectedRequest& view, const Configuration& config, bool packed) {
  const std::string type =
      platform::ToLowerASCII(platform::TrimSpace(view.Header.Get("Content-Type")));
  if (type.starts_with("multipart/form-data;")) {
    const size_t limit = UploadLimitBytes(config);
    const size_t declaredBound = packed ? packedBound(limit) : limit;
    if (view.ContentLength > 0 && static_cast<uint64_t>(view.ContentLength) > declaredBound)
      return 0;
    return limit;
  }
  if (type.starts_with("application/x-www-form-urlencoded") && carriesForm(view.Method) &&
      view.ContentLength != 0)
    return kMaxFormBytes;
  if (config.InspectJSON && carriesForm(view.Method) && view.ContentLength != 0 &&
      IsJSONContentType(type))
    return kMaxFormBytes;
  return 0;
}

// The content codings of a body in the order they were applied;
// "identity" adds none. An error carries the first coding, as sent, that
// cannot be unpacked.
platform::Result<std::vector<platform::BodyCoding>> bodyCodings(const http::Header& h) {
  std::vector<platform::BodyCoding> out;
  const auto* values = h.Values("Content-Encoding");
  if (!values) return out;
  for (const auto& value : *values) {
    for (const auto& part : platform::Split(value, ",")) {
      const std::string_view sent = platform::TrimSpace(part);
      const std::string coding = platform::ToLowerASCII(sent);
      if (coding.empty() || coding == "identity") continue;
      if (coding == "gzip" || coding == "x-gzip") {
        out.push_back(platform::BodyCoding::Gzip);
      } else if (coding == "deflate") {
        out.push_back(platform::BodyCoding::Deflate);
      } else {
        return platform::Fail(std::string(sent));
      }
    }
  }
  return out;
}

// The body unpacked, layer by layer, as the checks read it: at most limit
// + 1 bytes (more than limit tells the checks that it is too large, as an
// unpacked body of that size does), or the reason it cannot be read.
std::shared_ptr<PrefetchedBody> unpackBody(Prefetch p,
                                           const std::vector<platform::BodyCoding>& codings,
                                           size_t limit) {
  const auto failed = [limit](platform::Error err) {
    return std::make_shared<PrefetchedBody>(std::string(), limit, true, std::move(err));
  };
  if (p.err) return failed(std::move(*p.err));
  const std::string tooLarge = fmt::format("packed body larger than {} bytes", packedBound(limit));
  if (!p.complete) return failed(platform::Error(tooLarge));
  std::string data = std::move(p.bytes);
  for (size_t i = codings.size(); i-- > 0;) {
    const size_t bound = i == 0 ? limit : packedBound(limit);
    auto unpacked = platform::Unpack(data, codings[i], bound);
    if (!unpacked) return failed(unpacked.error());
    if (i > 0 && unpacked->size() > bound) return failed(platform::Error(tooLarge));
    data = std::move(*unpacked);
  }
  return std::make_shared<PrefetchedBody>(std::move(data), limit, true, std::nullopt);
}

}  // namespace

const platform::Error& UnsupportedBodyCoding() {
  static const int identity = 0;
  static const platform::Error err =
      platform::Error::Sentinel("unsupported Content-Encoding of a form or upload body", &identity);
  return err;
}

std::string DecodedPath(std::string_view escaped) {
  auto decoded = platform::PathUnescape(escaped);
  return decoded ? std::move(*decoded) : std::string(escaped);
}

boost::asio::awaitable<platform::Status> InspectHTTPRequest(
    http::RequestPtr req, std::shared_ptr<const Configuration> config, http::ClientAddress client,
    ReportedRequest* request) {
  InspectedRequest view;
  view.Method = req->Method;
  view.RequestURI = req->RequestURI;
  view.Path = DecodedPath(req->URL.Path);
  view.RawQuery = req->URL.RawQuery;
  // The checks work on the request's own header and give it back; with
  // DetectOnly on a copy, since the request goes on as it came.
  const bool detectOnly = config->DetectOnly;
  if (detectOnly) {
    view.Header = req->Header;
  } else {
    view.Header = std::move(req->Header);
  }
  view.ContentLength = req->Body ? req->ContentLength : 0;

  // The body as the checks read it: taken as it came (and resumed when no
  // check replaces it), unpacked (and never forwarded packed), or refused
  // for a coding that cannot be unpacked.
  std::shared_ptr<PrefetchedBody> taken, unpacked;
  std::shared_ptr<UnpackableBody> unpackable;
  std::string packedTaken;  // with DetectOnly, the bytes taken of a packed body
  // Why the client's body could not be read (broken framing, too slow,
  // gone): the client's failure, not a refusal of the checks.
  std::optional<std::string> clientFailure;
  if (req->Body) {
    auto codings = bodyCodings(view.Header);
    const bool packed = !codings || !codings->empty();
    const size_t need = bodyNeed(view, *config, packed);
    if (need == 0) {
      view.Body = std::make_shared<UnreadBody>();
    } else if (!codings) {
      unpackable = std::make_shared<UnpackableBody>(codings.error().message());
      view.Body = unpackable;
    } else if (codings->empty()) {
      Prefetch p = co_await prefetch(*req->Body, need);
      if (p.err) clientFailure = p.err->message();
      taken =
          std::make_shared<PrefetchedBody>(std::move(p.bytes), need, p.complete, std::move(p.err));
      view.Body = taken;
    } else {
      Prefetch p = co_await prefetch(*req->Body, packedBound(need));
      if (p.err) clientFailure = p.err->message();
      if (detectOnly) packedTaken = p.bytes;
      unpacked = unpackBody(std::move(p), *codings, need);
      view.Body = unpacked;
      // From here on the body is the unpacked one, of a length of its own
      // (unknown when it cannot be read or is too large).
      view.Header.Del("Content-Encoding");
      const size_t size = unpacked->Bytes().size();
      view.ContentLength = unpacked->Failed() || size > need ? -1 : static_cast<int64_t>(size);
    }
  }

  CheckContext ctx;
  ctx.config = config;
  ctx.report = [client, detectOnly, request](std::string_view vector,
                                             std::shared_ptr<InjectionDetector> detector,
                                             std::shared_ptr<FormSanitizer> sanitizer,
                                             std::string_view field) {
    std::shared_ptr<const SanitizedFields> fields;
    if (sanitizer) fields = std::make_shared<FormSanitizerFields>(std::move(sanitizer));
    Report(std::string(vector), client, std::move(detector), std::move(fields), detectOnly,
           request, field);
  };
  ctx.suspect = [client, detectOnly](std::string_view note) {
    const User user = ReportedUser(User{client.IP, client.Direct});
    Log().ReportSuspect(user.String() + " -- " + EscapeForLog(note) +
                        (detectOnly ? std::string(kLetThroughMarker) : std::string()));
  };
  ctx.checkUPLOAD = checkUPLOAD;
  // Host is the public host name, as the route phase set it.
  for (const auto& e : config->Exclusions) {
    if (ExclusionCovers(e, req->Host, view.Path)) ctx.exclusions.push_back(&e);
  }

  if (detectOnly) {
    // Every check reports what it finds; nothing it finds or rewrites
    // reaches the request, which goes on with what was taken of its body
    // put back in front of the rest.
    platform::Status verdict = CheckRequestDetectOnly(ctx, view);
    if (!verdict) metrics::CountLetThrough();
    if (unpackable && unpackable->Asked()) {
      Log().Printf("NOTE: DetectOnly: a form or upload body in Content-Encoding {} was not "
                   "inspected and goes on: {} {}",
                   platform::Quote(unpackable->Coding()), req->Method,
                   EscapeForLog(req->RequestURI));
    }
    if (taken) {
      req->Body = std::make_shared<http::ResumedBody>(taken->Bytes(), req->Body);
    } else if (unpacked) {
      req->Body = std::make_shared<http::ResumedBody>(std::move(packedTaken), req->Body);
    }
    co_return platform::Status();
  }

  platform::Status verdict = CheckRequest(ctx, view);
  req->Header = std::move(view.Header);
  if (unpackable && (verdict || unpackable->Asked())) {
    Log().Printf(
        "ERR: unsupported Content-Encoding {} of a form or upload body, refused with 415: {} {}",
        platform::Quote(unpackable->Coding()), req->Method, req->RequestURI);
    metrics::CountRefused(metrics::Refusal::kUnsupportedCoding);
    co_return platform::Fail(UnsupportedBodyCoding());
  }
  if (!verdict) {
    if (clientFailure) {
      // The server answers a body that broke off itself, and counts that.
      ReportClientRequestFailure(*clientFailure, req->URL.String());
    } else if (view.refusal) {
      ReportRefusal(*view.refusal, client, req->Method, req->RequestURI, verdict.error().message());
    } else {
      // The finding has been reported.
      metrics::CountRefused(metrics::Refusal::kFinding);
    }
    co_return verdict;
  }

  req->URL.RawQuery = view.RawQuery;
  if (const auto* rebuilt = dynamic_cast<const BufferedBody*>(view.Body.get())) {
    // A rewritten body goes out with its own length, also when the client
    // sent it chunked.
    req->Body = std::make_shared<http::StringBody>(rebuilt->Bytes());
    req->ContentLength = view.ContentLength;
  } else if (unpacked) {
    // Left as it was by the checks, it still goes on unpacked.
    req->Body = std::make_shared<http::StringBody>(unpacked->Bytes());
    req->ContentLength = static_cast<int64_t>(unpacked->Bytes().size());
    req->Header.Set("Content-Length", std::to_string(req->ContentLength));
  } else if (taken) {
    // Taken from the connection but left as it was: it goes on whole.
    req->Body = std::make_shared<http::ResumedBody>(taken->Bytes(), req->Body);
  }
  co_return verdict;
}

}  // namespace zolt
