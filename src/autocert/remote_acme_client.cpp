#include "autocert/remote_acme_client.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "autocert/pem.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/gofmt.h"

namespace zolt::autocert {

namespace {

using platform::Json;

constexpr char kProblemPrefix[] = "urn:ietf:params:acme:error:";
constexpr size_t kMaxNonces = 16;

std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string hexOf(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string bnBytes(const BIGNUM* bn, int pad) {
  std::string out(pad > 0 ? static_cast<size_t>(pad) : static_cast<size_t>(BN_num_bytes(bn)), '\0');
  if (pad > 0) {
    BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), pad);
  } else {
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  }
  return out;
}

platform::Result<std::string> bnParam(EVP_PKEY* key, const char* name, int pad) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return platform::Fail(OsslError("acme: jwk"));
  BignumPtr bn(raw);
  if (pad > 0 && BN_num_bytes(bn.get()) > pad) return platform::Fail("acme: jwk: value too long");
  return bnBytes(bn.get(), pad);
}

// Plain sleep that ends early when the context does.
platform::Status contextSleep(const Context& ctx, std::chrono::nanoseconds d) {
  auto [child, cancel] = Context::WithTimeout(ctx, d);
  CancelGuard guard(cancel);
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  (void)child.Wait(lock, cv, [] { return false; });
  return ctx.Check();
}

// "acme: 403 urn:...:unauthorized: detail" from a problem document, or
// the status and a bounded piece of the body for anything else.
platform::Error problemError(const AcmeHttpResponse& resp) {
  std::string text = "acme: " + std::to_string(resp.status);
  auto doc = platform::ParseJson(resp.body);
  if (doc && doc->isObject() && !doc->get("type").empty()) {
    text += " " + doc->get("type");
    if (!doc->get("detail").empty()) text += ": " + doc->get("detail");
    return platform::Error(text);
  }
  std::string body = resp.body.substr(0, 200);
  if (!body.empty()) text += ": " + body;
  return platform::Error(text);
}

bool isProblem(const AcmeHttpResponse& resp, std::string_view kind) {
  auto doc = platform::ParseJson(resp.body);
  return doc && doc->get("type") == std::string(kProblemPrefix) + std::string(kind);
}

Challenge challengeOf(const Json& j) {
  return Challenge{j.get("type"), j.get("url"), j.get("token"), j.get("status")};
}

// The first DNS subject-alternative name of a DER signing request, else its
// common name.
platform::Result<std::string> requestDomain(const std::string& csr) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(csr.data());
  X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr.size())));
  if (!req) return platform::Fail(OsslError("acme: certificate request"));
  std::string domain;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  if (exts) {
    int idx = X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1);
    if (idx >= 0) {
      auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509v3_get_ext(exts, idx)));
      for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && domain.empty(); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_DNS) {
          domain.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                        static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
        }
      }
      GENERAL_NAMES_free(names);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  if (domain.empty()) {
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn);
    domain = cn;
  }
  if (domain.empty()) return platform::Fail("acme: certificate request names no domain");
  return domain;
}

}  // namespace

std::string Base64URL(std::string_view bytes) {
  return platform::Base64URL(bytes);
}

platform::Result<Json> JwkOf(EVP_PKEY* key, std::string* alg) {
  if (!key) return platform::Fail("acme: no account key");
  if (IsECDSA(key)) {
    if (EVP_PKEY_get_bits(key) != 256) return platform::Fail("acme: account key curve not P-256");
    auto x = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, 32);
    auto y = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    if (!x) return platform::Fail(x.error());
    if (!y) return platform::Fail(y.error());
    if (alg) *alg = "ES256";
    return Json(
        Json::Object{{"crv", "P-256"}, {"kty", "EC"}, {"x", Base64URL(*x)}, {"y", Base64URL(*y)}});
  }
  if (IsRSA(key)) {
    auto n = bnParam(key, OSSL_PKEY_PARAM_RSA_N, 0);
    auto e = bnParam(key, OSSL_PKEY_PARAM_RSA_E, 0);
    if (!n) return platform::Fail(n.error());
    if (!e) return platform::Fail(e.error());
    if (alg) *alg = "RS256";
    return Json(Json::Object{{"e", Base64URL(*e)}, {"kty", "RSA"}, {"n", Base64URL(*n)}});
  }
  return platform::Fail("acme: unsupported account key type");
}

platform::Result<std::string> JwkThumbprint(EVP_PKEY* key) {
  auto jwk = JwkOf(key);
  if (!jwk) return platform::Fail(jwk.error());
  return Base64URL(sha256(jwk->dump()));
}

platform::Result<std::string> JwsSign(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, OpenSSLDeleter<EVP_MD_CTX, EVP_MD_CTX_free>> md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return platform::Fail(OsslError("acme: sign"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return platform::Fail(OsslError("acme: sign"));
  }
  sig.resize(len);
  if (!IsECDSA(key)) return sig;
  // JWS wants the two integers side by side, not OpenSSL's DER sequence.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  std::unique_ptr<ECDSA_SIG, OpenSSLDeleter<ECDSA_SIG, ECDSA_SIG_free>> es(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  if (!es) return platform::Fail(OsslError("acme: sign"));
  return bnBytes(ECDSA_SIG_get0_r(es.get()), 32) + bnBytes(ECDSA_SIG_get0_s(es.get()), 32);
}

platform::Result<std::shared_ptr<RemoteAcmeClient>> NewRemoteAcmeClient(
    std::string directoryURL, std::vector<X509Ptr> pool, const std::string& trustPEMFile) {
  if (!trustPEMFile.empty()) {
    auto pem = platform::ReadFile(trustPEMFile, 1 << 20);
    if (!pem) return platform::Fail(pem.error().wrap("acme: trust file"));
    auto certs = ParseCertificatesPEM(*pem);
    if (!certs) return platform::Fail(certs.error().wrap("acme: trust file " + trustPEMFile));
    for (auto& x : *certs) pool.push_back(std::move(x));
  }
  auto transport = std::make_shared<HttpsTransport>(std::move(pool));
  return std::make_shared<RemoteAcmeClient>(std::move(transport), std::move(directoryURL));
}

RemoteAcmeClient::RemoteAcmeClient(std::shared_ptr<AcmeTransport> transport,
                                   std::string directoryURL)
    : transport_(std::move(transport)),
      directoryURL_(directoryURL.empty() ? kLetsEncryptURL : std::move(directoryURL)),
      sleep_(contextSleep) {}

RemoteAcmeClient::Outcome<RemoteAcmeClient::Directory> RemoteAcmeClient::directory(
    const Context& ctx) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (dir_) return *dir_;
  }
  auto resp = transport_->Do(ctx, "GET", directoryURL_, "", "");
  if (!resp) return tl::unexpected(Failure{resp.error(), 0});
  if (resp->status != 200) return tl::unexpected(Failure{problemError(*resp), resp->status});
  auto doc = platform::ParseJson(resp->body);
  if (!doc) return tl::unexpected(Failure{doc.error().wrap("acme: directory"), 0});
  Directory d{doc->get("newNonce"), doc->get("newAccount"), doc->get("newOrder"), ""};
  if (const Json* meta = doc->find("meta")) d.terms = meta->get("termsOfService");
  if (d.newNonce.empty() || d.newAccount.empty() || d.newOrder.empty()) {
    return tl::unexpected(Failure{platform::Error("acme: directory " + directoryURL_ +
                                                  " lacks newNonce, "
                                                  "newAccount or newOrder"),
                                  0});
  }
  std::lock_guard<std::mutex> g(mu_);
  dir_ = d;
  return d;
}

RemoteAcmeClient::Outcome<std::string> RemoteAcmeClient::nonce(const Context& ctx,
                                                               const Directory& dir) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
  }
  auto resp = transport_->Do(ctx, "HEAD", dir.newNonce, "", "");
  if (!resp) return tl::unexpected(Failure{resp.error(), 0});
  std::string n = resp->header("Replay-Nonce");
  if (n.empty()) {
    return tl::unexpected(
        Failure{platform::Error("acme: no nonce from " + dir.newNonce), resp->status});
  }
  return n;
}

RemoteAcmeClient::Outcome<AcmeHttpResponse> RemoteAcmeClient::post(
    const Context& ctx, const std::string& url, const std::optional<Json>& payload, bool useJwk) {
  auto dir = directory(ctx);
  if (!dir) return tl::unexpected(dir.error());
  std::string alg;
  auto jwk = JwkOf(key_.get(), &alg);
  if (!jwk) return tl::unexpected(Failure{jwk.error(), 0});
  std::string kid;
  if (!useJwk) {
    std::lock_guard<std::mutex> g(mu_);
    kid = kid_;
    if (kid.empty()) {
      return tl::unexpected(Failure{platform::Error("acme: account not registered"), 0});
    }
  }
  std::string body64 = payload ? Base64URL(payload->dump()) : "";
  for (int attempt = 0;; ++attempt) {
    auto n = nonce(ctx, *dir);
    if (!n) return tl::unexpected(n.error());
    Json::Object prot{{"alg", alg}};
    if (useJwk) {
      prot.emplace_back("jwk", *jwk);
    } else {
      prot.emplace_back("kid", kid);
    }
    prot.emplace_back("nonce", *n);
    prot.emplace_back("url", url);
    std::string prot64 = Base64URL(Json(std::move(prot)).dump());
    auto sig = JwsSign(key_.get(), prot64 + "." + body64);
    if (!sig) return tl::unexpected(Failure{sig.error(), 0});
    Json jws(
        Json::Object{{"protected", prot64}, {"payload", body64}, {"signature", Base64URL(*sig)}});
    auto resp = transport_->Do(ctx, "POST", url, "application/jose+json", jws.dump());
    if (!resp) return tl::unexpected(Failure{resp.error(), 0});
    if (std::string fresh = resp->header("Replay-Nonce"); !fresh.empty()) {
      std::lock_guard<std::mutex> g(mu_);
      nonces_.push_back(std::move(fresh));
      if (nonces_.size() > kMaxNonces) nonces_.pop_front();
    }
    if (resp->status >= 200 && resp->status < 300) return std::move(*resp);
    // A rejected nonce is the CA's to-do, not ours: one retry with the
    // fresh nonce that came with the rejection.
    if (attempt == 0 && resp->status == 400 && isProblem(*resp, "badNonce")) continue;
    return tl::unexpected(Failure{problemError(*resp), resp->status});
  }
}

RemoteAcmeClient::Outcome<Json> RemoteAcmeClient::postJson(const Context& ctx,
                                                           const std::string& url,
                                                           const std::optional<Json>& payload,
                                                           AcmeHttpResponse* out) {
  auto resp = post(ctx, url, payload, false);
  if (!resp) return tl::unexpected(resp.error());
  auto doc = platform::ParseJson(resp->body);
  if (!doc || !doc->isObject()) {
    return tl::unexpected(Failure{platform::Error("acme: malformed answer from " + url), 0});
  }
  if (out) *out = std::move(*resp);
  return std::move(*doc);
}

tl::expected<Account, RegistrationError> RemoteAcmeClient::Register(
    const Context& ctx, const Account& account,
    const std::function<bool(const std::string&)>& prompt) {
  auto dir = directory(ctx);
  if (!dir) return tl::unexpected(RegistrationError{dir.error().error, dir.error().status});
  Account result = account;
  Json::Object payload;
  if (!account.Contact.empty()) {
    Json::Array contact(account.Contact.begin(), account.Contact.end());
    payload.emplace_back("contact", std::move(contact));
  }
  if (!dir->terms.empty()) {
    if (dir->terms != account.AgreedTerms && !(prompt && prompt(dir->terms))) {
      return tl::unexpected(RegistrationError{
          platform::Error("acme: terms of service " + dir->terms + " not agreed"), 0});
    }
    payload.emplace_back("termsOfServiceAgreed", true);
    result.AgreedTerms = dir->terms;
  }
  auto resp = post(ctx, dir->newAccount, Json(std::move(payload)), true);
  if (!resp) return tl::unexpected(RegistrationError{resp.error().error, resp.error().status});
  std::string location = resp->header("Location");
  if (location.empty()) {
    return tl::unexpected(
        RegistrationError{platform::Error("acme: account created without Location"), resp->status});
  }
  std::lock_guard<std::mutex> g(mu_);
  kid_ = location;
  return result;
}

platform::Result<Authorization> RemoteAcmeClient::fetchAuthorization(const Context& ctx,
                                                                     const std::string& url) {
  auto doc = postJson(ctx, url, std::nullopt);
  if (!doc) return platform::Fail(doc.error().error);
  Authorization a{url, doc->get("status"), {}};
  if (const Json* chals = doc->find("challenges")) {
    for (const Json& c : chals->items()) a.Challenges.push_back(challengeOf(c));
  }
  return a;
}

platform::Result<Authorization> RemoteAcmeClient::Authorize(const Context& ctx,
                                                            const std::string& domain) {
  auto dir = directory(ctx);
  if (!dir) return platform::Fail(dir.error().error);
  Json ident(Json::Object{{"type", "dns"}, {"value", domain}});
  Json payload(Json::Object{{"identifiers", Json::Array{ident}}});
  AcmeHttpResponse resp;
  auto order = postJson(ctx, dir->newOrder, payload, &resp);
  if (!order) return platform::Fail(order.error().error);
  const Json* authzs = order->find("authorizations");
  std::string location = resp.header("Location");
  if (!authzs || authzs->items().size() != 1 || authzs->items()[0].str().empty() ||
      location.empty() || order->get("finalize").empty()) {
    return platform::Fail("acme: malformed order for " + platform::Quote(domain));
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    orders_[domain] = Order{location, order->get("finalize")};
  }
  return fetchAuthorization(ctx, authzs->items()[0].str());
}

platform::Result<Challenge> RemoteAcmeClient::Accept(const Context& ctx, const Challenge& chal) {
  auto doc = postJson(ctx, chal.URI, Json(Json::Object{}));
  if (!doc) return platform::Fail(doc.error().error);
  return challengeOf(*doc);
}

std::chrono::nanoseconds RemoteAcmeClient::retryAfter(const AcmeHttpResponse& resp) const {
  std::string v = resp.header("Retry-After");
  if (v.empty()) return kDefaultPoll;
  if (v.find_first_not_of("0123456789") == std::string::npos && v.size() < 10) {
    return std::max<std::chrono::nanoseconds>(std::chrono::seconds(std::stoll(v)), kDefaultPoll);
  }
  tm t{};
  if (const char* end = strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t); end && !*end) {
    auto at = std::chrono::system_clock::from_time_t(timegm(&t));
    auto wait = at - std::chrono::system_clock::now();
    return std::max<std::chrono::nanoseconds>(wait, kDefaultPoll);
  }
  return kDefaultPoll;
}

platform::Result<Authorization> RemoteAcmeClient::WaitAuthorization(const Context& ctx,
                                                                    const std::string& uri) {
  for (;;) {
    AcmeHttpResponse resp;
    auto doc = postJson(ctx, uri, std::nullopt, &resp);
    if (!doc) return platform::Fail(doc.error().error);
    std::string status = doc->get("status");
    if (status == "valid") {
      Authorization a{uri, status, {}};
      if (const Json* chals = doc->find("challenges")) {
        for (const Json& c : chals->items()) a.Challenges.push_back(challengeOf(c));
      }
      return a;
    }
    if (status != "pending" && status != "processing") {
      // The reason sits in the failed challenge's error.
      std::string why;
      if (const Json* chals = doc->find("challenges")) {
        for (const Json& c : chals->items()) {
          if (const Json* err = c.find("error")) {
            why = ": " + err->get("type") + ": " + err->get("detail");
            break;
          }
        }
      }
      return platform::Fail("acme: authorization " + uri + " is " +
                            (status.empty() ? "without status" : status) + why);
    }
    if (auto st = sleep_(ctx, retryAfter(resp)); !st) return platform::Fail(st.error());
  }
}

platform::Result<std::vector<std::string>> RemoteAcmeClient::CreateCert(const Context& ctx,
                                                                        const std::string& csr,
                                                                        std::chrono::seconds,
                                                                        bool bundle) {
  auto domain = requestDomain(csr);
  if (!domain) return platform::Fail(domain.error());
  Order order;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = orders_.find(*domain);
    if (it == orders_.end()) {
      return platform::Fail("acme: no authorized order for " + platform::Quote(*domain));
    }
    order = it->second;
  }
  AcmeHttpResponse resp;
  auto doc = postJson(ctx, order.finalize, Json(Json::Object{{"csr", Base64URL(csr)}}), &resp);
  if (!doc) return platform::Fail(doc.error().error);
  for (;;) {
    std::string status = doc->get("status");
    if (status == "valid") break;
    if (status != "processing" && status != "ready" && status != "pending") {
      std::string why;
      if (const Json* err = doc->find("error")) why = ": " + err->get("detail");
      return platform::Fail("acme: order " + order.url + " is " + status + why);
    }
    if (auto st = sleep_(ctx, retryAfter(resp)); !st) return platform::Fail(st.error());
    doc = postJson(ctx, order.url, std::nullopt, &resp);
    if (!doc) return platform::Fail(doc.error().error);
  }
  std::string certURL = doc->get("certificate");
  if (certURL.empty())
    return platform::Fail("acme: valid order " + order.url + " without certificate");
  auto chain = post(ctx, certURL, std::nullopt, false);
  if (!chain) return platform::Fail(chain.error().error);
  auto certs = ParseCertificatesPEM(chain->body);
  if (!certs) return platform::Fail(certs.error().wrap("acme: certificate download"));
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = orders_.find(*domain);
    if (it != orders_.end() && it->second.url == order.url) orders_.erase(it);
  }
  std::vector<std::string> der;
  for (const auto& x : *certs) {
    der.push_back(CertificateDER(x.get()));
    if (!bundle) break;
  }
  return der;
}

platform::Result<std::string> RemoteAcmeClient::keyAuthorization(const std::string& token) const {
  auto thumb = JwkThumbprint(key_.get());
  if (!thumb) return platform::Fail(thumb.error());
  return token + "." + *thumb;
}

platform::Result<std::string> RemoteAcmeClient::HTTP01ChallengeResponse(const std::string& token) {
  return keyAuthorization(token);
}

platform::Result<TokenCert> RemoteAcmeClient::tokenCert(
    const std::vector<std::string>& names) const {
  auto key = GenerateECDSAP256();
  if (!key) return platform::Fail(key.error());
  X509Ptr x(X509_new());
  if (!x) return platform::Fail(OsslError("acme: token certificate"));
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  X509_set_version(x.get(), 2);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(names[0].c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), subject);
  X509_set_pubkey(x.get(), key->get());
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  bool ok = ext && X509_add_ext(x.get(), ext, -1) == 1;
  X509_EXTENSION_free(ext);
  if (!ok || X509_sign(x.get(), key->get(), EVP_sha256()) <= 0) {
    return platform::Fail(OsslError("acme: token certificate"));
  }
  auto cert = std::make_shared<Certificate>();
  cert->der.push_back(CertificateDER(x.get()));
  cert->chain.push_back(std::move(x));
  cert->key = std::move(*key);
  return TokenCert{cert, names[0]};
}

platform::Result<TokenCert> RemoteAcmeClient::TLSSNI01ChallengeCert(const std::string& token) {
  auto ka = keyAuthorization(token);
  if (!ka) return platform::Fail(ka.error());
  std::string z = hexOf(sha256(*ka));
  return tokenCert({z.substr(0, 32) + "." + z.substr(32) + ".acme.invalid"});
}

platform::Result<TokenCert> RemoteAcmeClient::TLSSNI02ChallengeCert(const std::string& token) {
  auto ka = keyAuthorization(token);
  if (!ka) return platform::Fail(ka.error());
  std::string a = hexOf(sha256(token));
  std::string b = hexOf(sha256(*ka));
  return tokenCert({a.substr(0, 32) + "." + a.substr(32) + ".token.acme.invalid",
                    b.substr(0, 32) + "." + b.substr(32) + ".ka.acme.invalid"});
}

}  // namespace zolt::autocert
