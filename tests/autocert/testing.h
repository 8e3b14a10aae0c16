// Test fixtures for the certificate manager: a certificate authority made
// on the spot with OpenSSL, an ACME client that issues from it, a clock
// whose timers fire when the test says so, and a scratch directory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "autocert/acme_client.h"
#include "autocert/clock.h"
#include "autocert/ossl.h"

namespace zolt::autocert::testing {

struct CertSpec {
  std::vector<std::string> dnsNames;  // subject-alternative names; none: no extension
  std::string cn;
  std::chrono::seconds notBefore{-3600};  // relative to now
  std::chrono::seconds notAfter{90 * 24 * 3600};
};

class TestCA {
 public:
  TestCA();
  X509* cert() const { return cert_.get(); }
  std::string der() const { return CertificateDER(cert_.get()); }
  // A certificate for pub signed by this CA.
  X509Ptr Issue(EVP_PKEY* pub, const CertSpec& spec) const;

 private:
  EVPKeyPtr key_;
  X509Ptr cert_;
};

// The PEM text of a cache entry: key block, then the chain's blocks.
std::string CacheEntry(EVP_PKEY* key, const std::vector<X509*>& chain);
std::string PemOf(X509* x);
// The DNS subject-alternative names of a signing request, and its common name.
std::vector<std::string> RequestNames(X509_REQ* req, std::string* cn);

// Timers fire only in Advance; Now moves with it.
class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override;
  void AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override;
  void Advance(std::chrono::nanoseconds d);
  size_t Pending();

 private:
  std::mutex mu_;
  std::chrono::nanoseconds offset_{0};
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> timers_;
};

// Issues from a TestCA and, like an RFC 8555 CA, refuses a request whose
// subject-alternative names do not match the authorized domain.
class FakeAcme : public AcmeClient {
 public:
  explicit FakeAcme(const TestCA& ca) : ca_(ca) {}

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

  // Behaviour.
  std::atomic<bool> failIssuance{false};
  std::string authzStatus = "valid";           // what Authorize reports
  std::vector<std::string> offeredChallenges;  // types offered when pending
  std::vector<std::string> validatingTypes;    // accepted types that validate
  int registerStatus = 0;                      // HTTP status of a failed registration

  // Blocks CreateCert until Open (to line up concurrent handshakes).
  void Hold();
  void Open();

  // Observations.
  std::atomic<int> issued{0};
  std::atomic<int> registrations{0};
  std::atomic<int> authorizations{0};
  std::vector<std::string> accepted;  // challenge types, in order
  std::vector<std::string> lastRequestNames;
  std::string lastCommonName;

 private:
  const TestCA& ca_;
  EVPKeyPtr key_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::string pendingDomain_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);

}  // namespace zolt::autocert::testing
