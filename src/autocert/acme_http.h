// The HTTP exchanges of the ACME client: one request, one response, over
// TLS that trusts only a given pool of certificates (never the system's
// store), bounded by the caller's context.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "autocert/context.h"
#include "autocert/ossl.h"
#include "platform/error.h"

namespace zolt::autocert {

struct AcmeHttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first field of that name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

class AcmeTransport {
 public:
  virtual ~AcmeTransport() = default;
  // contentType and body are sent only when body is not empty or the
  // method is POST.
  virtual platform::Result<AcmeHttpResponse> Do(const Context& ctx, const std::string& method,
                                                const std::string& url,
                                                const std::string& contentType,
                                                const std::string& body) = 0;
};

// HTTPS only. Each request uses a connection of its own: ACME traffic is a
// handful of requests per certificate, and a fresh connection never meets
// a server that dropped an idle one.
class HttpsTransport : public AcmeTransport {
 public:
  // Trusts exactly the given certificates; without any (nullopt), the
  // system's default trust store.
  explicit HttpsTransport(std::optional<std::vector<X509Ptr>> trust);
  platform::Result<AcmeHttpResponse> Do(const Context& ctx, const std::string& method,
                                        const std::string& url, const std::string& contentType,
                                        const std::string& body) override;

  // Responses larger than this are refused (certificate chains and ACME
  // objects are a few kilobytes).
  static constexpr size_t kMaxBody = 1 << 20;

 private:
  std::optional<std::vector<X509Ptr>> trust_;
};

// The certificates of a PEM text (other blocks skipped); fails when there
// are none or one does not parse.
platform::Result<std::vector<X509Ptr>> ParseCertificatesPEM(std::string_view pem);

}  // namespace zolt::autocert
