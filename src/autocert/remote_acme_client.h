// The ACME client that talks to a certificate authority (RFC 8555 on the
// wire). The manager's operations map onto the protocol like this:
//   Register          newAccount (an existing account, 200, is success)
//   Authorize         newOrder for the one DNS name; its authorization is
//                     returned and the order kept for CreateCert
//   Accept            POST {} to the challenge
//   WaitAuthorization POST-as-GET polling, honouring "Retry-After"
//   CreateCert        finalize the kept order, poll it, download the chain
// Requests are signed with the account key (ES256 for P-256, RS256 for
// RSA), carry a fresh nonce, and are retried once on "badNonce".
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "autocert/acme_client.h"
#include "autocert/acme_http.h"
#include "autocert/jwk.h"
#include "autocert/jws.h"

namespace zolt::autocert {

inline constexpr char kLetsEncryptURL[] = "https://acme-v02.api.letsencrypt.org/directory";

class RemoteAcmeClient : public AcmeClient {
 public:
  // An empty directoryURL means kLetsEncryptURL.
  RemoteAcmeClient(std::shared_ptr<AcmeTransport> transport, std::string directoryURL = "");

  // Waits between polls; returns early with the context's error. Tests
  // replace it to poll without waiting.
  using SleepFunc = std::function<platform::Status(const Context&, std::chrono::nanoseconds)>;
  void SetSleep(SleepFunc sleep) { sleep_ = std::move(sleep); }
  const std::string& DirectoryURL() const { return directoryURL_; }

  EVP_PKEY* Key() const override { return key_.get(); }
  void SetKey(EVPKeyPtr key) override { key_ = std::move(key); }
  tl::expected<Account, RegistrationError> Register(
      const Context& ctx, const Account& account,
      const std::function<bool(const std::string&)>& prompt) override;
  platform::Result<Authorization> Authorize(const Context& ctx, const std::string& domain) override;
  platform::Result<TokenCert> TLSSNI01ChallengeCert(const std::string& token) override;
  platform::Result<TokenCert> TLSSNI02ChallengeCert(const std::string& token) override;
  platform::Result<std::string> HTTP01ChallengeResponse(const std::string& token) override;
  platform::Result<Challenge> Accept(const Context& ctx, const Challenge& chal) override;
  platform::Result<Authorization> WaitAuthorization(const Context& ctx,
                                                    const std::string& uri) override;
  platform::Result<std::vector<std::string>> CreateCert(const Context& ctx, const std::string& csr,
                                                        std::chrono::seconds validity,
                                                        bool bundle) override;

  // Interval between polls when the CA sends no usable "Retry-After".
  static constexpr std::chrono::seconds kDefaultPoll{1};

 private:
  struct Directory {
    std::string newNonce, newAccount, newOrder, terms;
  };
  struct Order {
    std::string url, finalize;
  };
  // A failed exchange; status is the HTTP status (0 when none came).
  struct Failure {
    platform::Error error;
    int status = 0;
  };
  template <typename T>
  using Outcome = tl::expected<T, Failure>;

  Outcome<Directory> directory(const Context& ctx);
  Outcome<std::string> nonce(const Context& ctx, const Directory& dir);
  // A signed POST: payload absent means POST-as-GET. Signed with "jwk"
  // until the account is known, with "kid" after. Problem documents and
  // other non-2xx answers become failures.
  Outcome<AcmeHttpResponse> post(const Context& ctx, const std::string& url,
                                 const std::optional<boost::json::object>& payload, bool useJwk);
  // A signed POST whose answer must be a JSON object.
  Outcome<boost::json::object> postJson(const Context& ctx, const std::string& url,
                                        const std::optional<boost::json::object>& payload,
                                        AcmeHttpResponse* resp = nullptr);
  platform::Result<Authorization> fetchAuthorization(const Context& ctx, const std::string& url);
  std::chrono::nanoseconds retryAfter(const AcmeHttpResponse& resp) const;
  platform::Result<std::string> keyAuthorization(const std::string& token) const;
  platform::Result<TokenCert> tokenCert(const std::vector<std::string>& names) const;

  std::shared_ptr<AcmeTransport> transport_;
  std::string directoryURL_;
  EVPKeyPtr key_;
  SleepFunc sleep_;

  std::mutex mu_;  // guards the fields below
  std::optional<Directory> dir_;
  std::deque<std::string> nonces_;
  std::string kid_;                      // the account URL, once registered
  std::map<std::string, Order> orders_;  // by domain, the latest order
};

// A client for directoryURL ("" for kLetsEncryptURL) whose HTTPS trusts the
// pool plus the certificates of the PEM file trustPEMFile (when not empty).
// A file that cannot be read or holds no certificate is an error, so that
// a mistyped path is reported instead of failing every issuance later.
platform::Result<std::shared_ptr<RemoteAcmeClient>> NewRemoteAcmeClient(
    std::string directoryURL, std::vector<X509Ptr> pool, const std::string& trustPEMFile);

}  // namespace zolt::autocert
