/*
 * Makes real X.509 certificates with OpenSSL and plays the ACME server in memory, so that manager
 * tests need no network. An order runs from Authorize through Accept and WaitAuthorization to
 * CreateCert, which parses the signing request and has the test CA certify its key. Authorize
 * remembers one domain, which CreateCert compares with the request, so orders for different
 * domains must not overlap. The clock adds an offset to real time and runs timers as that offset
 * is advanced. Certificate dates follow real time and ignore the offset.
 */
#include "testing.h"

#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "autocert/keys.h"
#include "autocert/pem.h"
#include "platform/strings.h"

namespace zolt::autocert::testing {

namespace {

// Throwing works in constructors and in helpers that return a value, where gtest's fatal
// assertions do not compile; the exception fails the running test.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test fixture: ") + what);
}

void setSubjectCN(X509_NAME* name, const std::string& cn) {
  // An empty name leaves the subject without a CN entry, which is how a certificate with no names
  // at all is made.
  if (cn.empty()) return;
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0),
        "subject");
}

void addExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  // Extensions given as text may refer to the issuer or the subject, so both are put in the
  // context. For the CA they are the same certificate.
  X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(x, ext, -1);
  // X509_add_ext stores a copy, so the original is still owned here.
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCA::TestCA() {
  key_ = std::move(*GenerateECDSAP256());
  cert_.reset(X509_new());
  X509* x = cert_.get();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  setSubjectCN(X509_get_subject_name(x), "zolt test CA");
  // Self-signed: the issuer is a copy of the subject, so the subject has to be filled in first.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 86400);
  X509_set_pubkey(x, key_.get());
  addExt(x, x, NID_basic_constraints, "critical,CA:TRUE");
  // The signature covers every field above, so it comes last. X509_sign returns the signature's
  // length, or 0 on failure.
  check(X509_sign(x, key_.get(), EVP_sha256()) > 0, "CA signature");
}

X509Ptr TestCA::Issue(EVP_PKEY* pub, const CertSpec& spec) const {
  // Shared by all TestCA objects and atomic, so each certificate issued in the process has its own
  // serial, even with concurrent callers. The CA certificate itself uses 1.
  static std::atomic<long> serial{100};
  X509Ptr out(X509_new());
  X509* x = out.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  setSubjectCN(X509_get_subject_name(x), spec.cn);
  X509_set_issuer_name(x, X509_get_subject_name(cert_.get()));
  // Both offsets are seconds from real time and may be negative: -48h and -24h give a certificate
  // that expired yesterday.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(spec.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(spec.notAfter.count()));
  X509_set_pubkey(x, pub);
  if (!spec.dnsNames.empty()) {
    // OpenSSL takes the names as one string, such as "DNS:a.example,DNS:b.example". With no names
    // the extension is left out, not added empty.
    std::vector<std::string> parts;
    for (const auto& n : spec.dnsNames) parts.push_back("DNS:" + n);
    addExt(x, cert_.get(), NID_subject_alt_name, platform::Join(parts, ","));
  }
  check(X509_sign(x, key_.get(), EVP_sha256()) > 0, "signature");
  return out;
}

std::string PemOf(X509* x) {
  return PemEncode("CERTIFICATE", CertificateDER(x));
}

std::string CacheEntry(EVP_PKEY* key, const std::vector<X509*>& chain) {
  std::string out;
  if (IsRSA(key)) {
    check(static_cast<bool>(encodeRSAKey(out, key)), "rsa key");
  } else {
    check(static_cast<bool>(encodeECDSAKey(out, key)), "ec key");
  }
  // Chain order is kept as given, so the caller puts the leaf first, straight after the key block.
  for (X509* x : chain) out += PemOf(x);
  return out;
}

std::vector<std::string> RequestNames(X509_REQ* req, std::string* cn) {
  std::vector<std::string> names;
  // Returns a new stack, or null when the request has no extensions; the loop condition and the
  // free below both accept null.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
    // Null when the extension does not parse; it then adds no names.
    auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e));
    for (int j = 0; gens && j < sk_GENERAL_NAME_num(gens); ++j) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, j);
      if (g->type == GEN_DNS) {
        // The length is passed along because ASN.1 strings need not end in a zero byte and may
        // contain one.
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                           static_cast<size_t>(ASN1_STRING_length(g->d.dNSName)));
      }
    }
    GENERAL_NAMES_free(gens);
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Cleared first, so a request without a common name does not leave the caller's old value. With
  // several, the first is taken.
  cn->clear();
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  if (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    cn->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
               static_cast<size_t>(ASN1_STRING_length(s)));
  }
  return names;
}

std::chrono::system_clock::time_point FakeClock::Now() {
  std::lock_guard<std::mutex> g(mu_);
  // Real time keeps running between calls to Advance, so two readings differ slightly. Timers look
  // at the offset alone and never fire from real time passing.
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

void FakeClock::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  // The due point is measured from the current offset. A zero or negative delay is not run here
  // but waits for the next Advance.
  timers_.emplace_back(offset_ + d, std::move(fn));
}

// Due timers are moved out under the lock and run after it is released, since a callback that
// calls Now or AfterFunc would otherwise deadlock on mu_. They run in the order they were added,
// not by due time: with timers at 5s and then 3s, Advance(10s) runs the 5s one first, and both see
// the clock at +10s.
void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> g(mu_);
    offset_ += d;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->first <= offset_) {
        due.push_back(std::move(it->second));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& fn : due) fn();
}

size_t FakeClock::Pending() {
  std::lock_guard<std::mutex> g(mu_);
  return timers_.size();
}

tl::expected<Account, RegistrationError> FakeAcme::Register(
    const Context&, const Account& account, const std::function<bool(const std::string&)>& prompt) {
  ++registrations;
  // SetKey must have been called first. The attempt is counted above even when it is refused.
  if (!key_) return tl::unexpected(RegistrationError{platform::Error("no account key"), 0});
  if (registerStatus != 0) {
    return tl::unexpected(
        RegistrationError{platform::Error("registration refused"), registerStatus});
  }
  if (!prompt("https://ca.test/terms")) {
    return tl::unexpected(RegistrationError{platform::Error("terms refused"), 403});
  }
  Account a = account;
  a.AgreedTerms = "https://ca.test/terms";
  return a;
}

platform::Result<Authorization> FakeAcme::Authorize(const Context& ctx, const std::string& domain) {
  if (auto st = ctx.Check(); !st) return platform::Fail(st.error());
  // One number ties the order together: the third call gives a URI ending in /authz/3 and
  // challenges carrying "token3". Tests rebuild the token from the URI, so the two must stay in
  // step.
  int n = ++authorizations;
  std::lock_guard<std::mutex> g(mu_);
  pendingDomain_ = domain;
  Authorization a;
  a.URI = "https://ca.test/authz/" + std::to_string(n);
  a.Status = authzStatus;
  for (const auto& t : offeredChallenges) {
    a.Challenges.push_back(Challenge{t, a.URI + "/" + t, "token" + std::to_string(n), "pending"});
  }
  return a;
}

namespace {

TokenCert tokenCert(const TestCA& ca, const std::string& name) {
  auto key = GenerateECDSAP256();
  X509Ptr x = ca.Issue(key->get(), CertSpec{{name}, name});
  auto c = std::make_shared<Certificate>();
  // The DER is taken before x is moved into the chain, which leaves x null. Each call makes a
  // fresh key and certificate.
  c->der.push_back(CertificateDER(x.get()));
  c->chain.push_back(std::move(x));
  c->key = std::move(*key);
  return TokenCert{c, name};
}

}  // namespace

platform::Result<TokenCert> FakeAcme::TLSSNI01ChallengeCert(const std::string& token) {
  return tokenCert(ca_, token + ".sni01.acme.invalid");
}

platform::Result<TokenCert> FakeAcme::TLSSNI02ChallengeCert(const std::string& token) {
  return tokenCert(ca_, token + ".sni02.token.acme.invalid");
}

platform::Result<std::string> FakeAcme::HTTP01ChallengeResponse(const std::string& token) {
  return token + ".thumbprint";
}

platform::Result<Challenge> FakeAcme::Accept(const Context&, const Challenge& chal) {
  std::lock_guard<std::mutex> g(mu_);
  accepted.push_back(chal.Type);
  return chal;
}

platform::Result<Authorization> FakeAcme::WaitAuthorization(const Context&,
                                                            const std::string& uri) {
  std::lock_guard<std::mutex> g(mu_);
  // Judges the challenge accepted last, whatever the URI, so Accept must have been called before.
  // With validatingTypes {"http-01"}, an order whose last accepted type is "tls-sni-01" fails.
  const std::string& last = accepted.back();
  for (const auto& t : validatingTypes) {
    if (t == last) return Authorization{uri, "valid", {}};
  }
  return platform::Fail("acme: authorization " + uri + " is invalid");
}

void FakeAcme::Hold() {
  std::lock_guard<std::mutex> g(mu_);
  held_ = true;
}

void FakeAcme::Open() {
  std::lock_guard<std::mutex> g(mu_);
  held_ = false;
  // Several CreateCert calls may be waiting, so all are woken.
  cv_.notify_all();
}

platform::Result<std::vector<std::string>> FakeAcme::CreateCert(const Context& ctx,
                                                                const std::string& csr,
                                                                std::chrono::seconds validity,
                                                                bool bundle) {
  {
    // The lock is dropped after the wait, because mu_ is not recursive and is taken again below. A
    // context that ends while the call is held ends the wait with its error.
    std::unique_lock<std::mutex> lk(mu_);
    if (auto st = ctx.Wait(lk, cv_, [this] { return !held_; }); !st) {
      return platform::Fail(st.error());
    }
  }
  // The manager is expected to ask for the CA's default lifetime and for the whole chain; anything
  // else is refused.
  if (validity.count() != 0 || !bundle) return platform::Fail("unexpected request options");
  if (failIssuance) return platform::Fail("acme: urn:acme:error:serverInternal: CA is down");

  // d2i_X509_REQ moves the pointer it is given, so it gets a copy.
  const auto* p = reinterpret_cast<const unsigned char*>(csr.data());
  X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr.size())));
  if (!req) return platform::Fail("acme: malformed request");
  // The key belongs to req, which stays alive until the leaf is issued.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (X509_REQ_verify(req.get(), pub) != 1) return platform::Fail("acme: bad request signature");

  std::string cn;
  std::vector<std::string> names = RequestNames(req.get(), &cn);
  std::string domain;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Recorded before the comparison, so a test can inspect a refused request too.
    lastRequestNames = names;
    lastCommonName = cn;
    domain = pendingDomain_;
  }
  // The list must be exactly the one authorized name. An extra name is refused, and so is a
  // request that carries the domain only as its common name.
  if (names != std::vector<std::string>{domain}) {
    return platform::Fail("acme: urn:ietf:params:acme:error:badCSR: names do not match the order");
  }
  X509Ptr leaf = ca_.Issue(pub, CertSpec{names, cn});
  ++issued;
  return std::vector<std::string>{CertificateDER(leaf.get()), ca_.der()};
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zolt-autocert-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
  check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  // A test may have made the directory read-only.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  // Replaces any old content. The parent directory must exist, since ofstream does not create it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace zolt::autocert::testing
