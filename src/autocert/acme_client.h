// The operations of an ACME client that the certificate manager relies on.
// The client speaks the protocol (signing, nonces, directory, polling) and
// carries the account key, the HTTP client it talks through and the
// directory address.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "autocert/certificate.h"
#include "autocert/context.h"
#include "autocert/ossl.h"
#include "platform/error.h"

namespace zolt::autocert {

struct Account {
  std::vector<std::string> Contact;  // empty, or one "mailto:" entry
  std::string AgreedTerms;           // address of the terms agreed to
};

struct Challenge {
  std::string Type;  // "tls-sni-02", "tls-sni-01", "http-01", ...
  std::string URI;
  std::string Token;
  std::string Status;
};

struct Authorization {
  std::string URI;
  std::string Status;  // "valid", "invalid", "pending", ...
  std::vector<Challenge> Challenges;
};

// A token certificate for a "tls-sni" challenge and the server name (ending
// in ".acme.invalid") under which the CA asks for it.
struct TokenCert {
  CertificatePtr cert;
  std::string name;
};

// A failed registration with the HTTP status the CA answered (0 if none);
// 409 means the key is already registered.
struct RegistrationError {
  platform::Error error;
  int httpStatus = 0;
};

class AcmeClient {
 public:
  virtual ~AcmeClient() = default;

  // The account key that signs requests; null until set.
  virtual EVP_PKEY* Key() const = 0;
  virtual void SetKey(EVPKeyPtr key) = 0;

  // "new-reg": registers the account. When the CA names terms other than
  // those agreed, prompt is asked with their address, and a yes is recorded
  // with the CA.
  virtual tl::expected<Account, RegistrationError> Register(
      const Context& ctx, const Account& account,
      const std::function<bool(const std::string&)>& prompt) = 0;
  // "new-authz" with identifier type "dns".
  virtual platform::Result<Authorization> Authorize(const Context& ctx,
                                                    const std::string& domain) = 0;
  virtual platform::Result<TokenCert> TLSSNI01ChallengeCert(const std::string& token) = 0;
  virtual platform::Result<TokenCert> TLSSNI02ChallengeCert(const std::string& token) = 0;
  // The key authorization that answers an "http-01" challenge.
  virtual platform::Result<std::string> HTTP01ChallengeResponse(const std::string& token) = 0;
  virtual platform::Result<Challenge> Accept(const Context& ctx, const Challenge& chal) = 0;
  // Polls the authorization (honouring "Retry-After") until it is "valid";
  // fails when it turns "invalid", on a CA problem, or when ctx ends.
  virtual platform::Result<Authorization> WaitAuthorization(const Context& ctx,
                                                            const std::string& uri) = 0;
  // "new-cert": the DER chain, leaf first. A zero validity asks for none;
  // bundle asks for the issuer chain as well.
  virtual platform::Result<std::vector<std::string>> CreateCert(const Context& ctx,
                                                                const std::string& csr,
                                                                std::chrono::seconds validity,
                                                                bool bundle) = 0;
};

}  // namespace zolt::autocert
