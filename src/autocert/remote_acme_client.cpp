/*
 * Talks to an ACME certificate authority: payloads are signed with the account key and posted, and
 * the answers read back as JSON or PEM. Register has to come first, since the account URL it
 * stores in kid_ names the signer of later requests. Authorize then opens an order and records it
 * in orders_, Accept and WaitAuthorization see the challenge through, and CreateCert looks the
 * order up by the request's domain. Signed requests go through post, which also collects nonces
 * for later ones. mu_ guards dir_, nonces_, kid_ and orders_, and is not held across a network
 * call or a sleep.
 */
#include "autocert/remote_acme_client.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>

#include <openssl/rand.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "autocert/pem.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/gofmt.h"
#include "platform/strings.h"
#include "platform/x509_names.h"

namespace zolt::autocert {

namespace {

namespace json = boost::json;
using platform::Base64URL;

constexpr char kProblemPrefix[] = "urn:ietf:params:acme:error:";
// Once a seventeenth nonce is stored, post drops the oldest from the front; nonce() takes the
// newest from the back.
constexpr size_t kMaxNonces = 16;

// The CA's answers are read leniently: bytes that are not UTF-8 are taken
// as they come, and a missing or mistyped member reads as absent (below).
// Nesting deeper than any ACME document fails.
platform::Result<json::value> parseJson(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = 64;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  // Passing ec makes a syntax error come back as a failed result instead of an exception.
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opts);
  if (ec) return platform::Fail("json: " + ec.message());
  return v;
}

// The member key of v; null when v is no object or has no such member.
const json::value* member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  return o ? o->if_contains(json::string_view(key.data(), key.size())) : nullptr;
}

// The string member key of v, or "" when absent or not a string.
std::string str(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  const json::string* s = m ? m->if_string() : nullptr;
  return s ? std::string(s->data(), s->size()) : std::string();
}

// The elements of the array member key of v; none when absent or not an
// array.
const json::array& items(const json::value& v, std::string_view key) {
  // The result refers into v or to this static empty array, so it must not be used after v is
  // gone.
  static const json::array kNone;
  const json::value* m = member(v, key);
  const json::array* a = m ? m->if_array() : nullptr;
  return a ? *a : kNone;
}

// Plain sleep that ends early when the context does.
platform::Status contextSleep(const Context& ctx, std::chrono::nanoseconds d) {
  // The predicate below never holds, so the wait lasts until the child context ends, by its
  // timeout or together with ctx. Checking ctx rather than the child makes a completed sleep a
  // success and only an ended ctx an error.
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
  auto doc = parseJson(resp.body);
  if (doc && doc->is_object() && !str(*doc, "type").empty()) {
    text += " " + str(*doc, "type");
    if (!str(*doc, "detail").empty()) text += ": " + str(*doc, "detail");
    return platform::Error(text);
  }
  std::string body = resp.body.substr(0, 200);
  if (!body.empty()) text += ": " + body;
  return platform::Error(text);
}

// Compares the whole type, so kind "badNonce" stands for "urn:ietf:params:acme:error:badNonce". A
// body that is not JSON, or has no type, matches nothing.
bool isProblem(const AcmeHttpResponse& resp, std::string_view kind) {
  auto doc = parseJson(resp.body);
  return doc && str(*doc, "type") == std::string(kProblemPrefix) + std::string(kind);
}

Challenge challengeOf(const json::value& j) {
  return Challenge{str(j, "type"), str(j, "url"), str(j, "token"), str(j, "status")};
}

std::vector<Challenge> challengesOf(const json::value& authz) {
  std::vector<Challenge> out;
  for (const json::value& c : items(authz, "challenges")) out.push_back(challengeOf(c));
  return out;
}

// The first DNS subject-alternative name of a DER signing request, else its
// common name.
platform::Result<std::string> requestDomain(const std::string& csr) {
  // CreateCert uses this name as its key into orders_, so it has to equal the string that was
  // given to Authorize. Only one name is returned, even if the request lists several.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(csr.data());
  X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csr.size())));
  if (!req) return platform::Fail(OsslError("acme: certificate request"));
  std::string domain;
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  if (exts) {
    int idx = X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1);
    if (idx >= 0) {
      auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509v3_get_ext(exts, idx)));
      if (auto dns = platform::DNSNames(names); !dns.empty()) domain = dns.front();
      GENERAL_NAMES_free(names);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  if (domain.empty()) {
    // The zeroed buffer leaves domain empty when the subject has no common name, which the check
    // below turns into an error.
    char cn[256] = {0};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn);
    domain = cn;
  }
  if (domain.empty()) return platform::Fail("acme: certificate request names no domain");
  return domain;
}

}  // namespace

platform::Result<std::shared_ptr<RemoteAcmeClient>> NewRemoteAcmeClient(
    std::string directoryURL, std::vector<X509Ptr> pool, const std::string& trustPEMFile) {
  // Certificates from the trust file are added to pool, not put in its place. A file that cannot
  // be read or parsed stops the construction, so a client never starts with only part of the trust
  // it was configured for.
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

// An empty directoryURL selects kLetsEncryptURL. Both polling loops wait through sleep_, which
// starts out as contextSleep.
RemoteAcmeClient::RemoteAcmeClient(std::shared_ptr<AcmeTransport> transport,
                                   std::string directoryURL)
    : transport_(std::move(transport)),
      directoryURL_(directoryURL.empty() ? kLetsEncryptURL : std::move(directoryURL)),
      sleep_(contextSleep) {}

// The directory is fetched once and then served from dir_. The lock is released during the fetch,
// so two early callers may both fetch, and the later one simply overwrites dir_. Failures are not
// cached, so the next call tries again.
RemoteAcmeClient::Outcome<RemoteAcmeClient::Directory> RemoteAcmeClient::directory(
    const Context& ctx) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (dir_) return *dir_;
  }
  auto resp = transport_->Do(ctx, "GET", directoryURL_, "", "");
  // Status 0 marks a failure that has no HTTP error status to pass on.
  if (!resp) return tl::unexpected(Failure{resp.error(), 0});
  if (resp->status != 200) return tl::unexpected(Failure{problemError(*resp), resp->status});
  auto doc = parseJson(resp->body);
  if (!doc) return tl::unexpected(Failure{doc.error().wrap("acme: directory"), 0});
  Directory d{str(*doc, "newNonce"), str(*doc, "newAccount"), str(*doc, "newOrder"), ""};
  // The terms are optional: without them d.terms stays empty and Register asks for no agreement.
  if (const json::value* meta = member(*doc, "meta")) d.terms = str(*meta, "termsOfService");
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

// A stored nonce is removed as it is handed out, because the CA accepts each one only once. With
// none stored, a HEAD request to newNonce fetches one, and the Replay-Nonce header alone decides
// whether that worked.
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

// Signs payload and posts it, returning the answer only for a 2xx status. No payload gives an
// empty body, which ACME treats as a read of url, while an empty object is sent as "{}", encoded
// "e30". With useJwk the public key itself goes into the signed header, as registration needs
// before an account URL exists; otherwise kid_ must already be set.
RemoteAcmeClient::Outcome<AcmeHttpResponse> RemoteAcmeClient::post(
    const Context& ctx, const std::string& url, const std::optional<json::object>& payload,
    bool useJwk) {
  auto dir = directory(ctx);
  if (!dir) return tl::unexpected(dir.error());
  std::string alg;
  auto jwk = JwkOf(key_.get(), &alg);
  if (!jwk) return tl::unexpected(Failure{jwk.error(), 0});
  std::string kid;
  if (!useJwk) {
    // kid is copied under the lock, so both attempts below name the same account even if Register
    // runs meanwhile.
    std::lock_guard<std::mutex> g(mu_);
    kid = kid_;
    if (kid.empty()) {
      return tl::unexpected(Failure{platform::Error("acme: account not registered"), 0});
    }
  }
  std::string body64 = payload ? Base64URL(json::serialize(*payload)) : "";
  // The nonce is part of what is signed, so the header and the signature are built anew on each
  // pass; only the encoded payload is reused. At most two requests are sent.
  for (int attempt = 0;; ++attempt) {
    auto n = nonce(ctx, *dir);
    if (!n) return tl::unexpected(n.error());
    json::object prot{{"alg", alg}};
    if (useJwk) {
      prot.emplace("jwk", *jwk);
    } else {
      prot.emplace("kid", kid);
    }
    prot.emplace("nonce", *n);
    prot.emplace("url", url);
    auto jws = JwsEncode(key_.get(), prot, body64);
    if (!jws) return tl::unexpected(Failure{jws.error(), 0});
    auto resp = transport_->Do(ctx, "POST", url, "application/jose+json", *jws);
    if (!resp) return tl::unexpected(Failure{resp.error(), 0});
    // The nonce is saved before the status is looked at, since error answers carry one too and the
    // retry below depends on it.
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

// Posts under the account URL and insists on a JSON object in the answer, so it cannot serve
// registration or the certificate download. Callers that need headers such as Location or
// Retry-After pass out.
RemoteAcmeClient::Outcome<json::object> RemoteAcmeClient::postJson(
    const Context& ctx, const std::string& url, const std::optional<json::object>& payload,
    AcmeHttpResponse* out) {
  auto resp = post(ctx, url, payload, false);
  if (!resp) return tl::unexpected(resp.error());
  auto doc = parseJson(resp->body);
  if (!doc || !doc->is_object()) {
    return tl::unexpected(Failure{platform::Error("acme: malformed answer from " + url), 0});
  }
  // doc holds its own copy of the parsed data, so resp can be moved away here. On failure out is
  // left untouched.
  if (out) *out = std::move(*resp);
  return std::move(doc->as_object());
}

// Registers the key and returns account with AgreedTerms brought up to date. This is where kid_
// gets its value, and it lives in memory only, so a new client object has to register again even
// if the CA already knows the key; for a known key ACME answers with the existing account's URL.
tl::expected<Account, RegistrationError> RemoteAcmeClient::Register(
    const Context& ctx, const Account& account,
    const std::function<bool(const std::string&)>& prompt) {
  auto dir = directory(ctx);
  if (!dir) return tl::unexpected(RegistrationError{dir.error().error, dir.error().status});
  Account result = account;
  json::object payload;
  if (!account.Contact.empty()) {
    json::array contact;
    for (const auto& c : account.Contact) contact.emplace_back(c);
    payload.emplace("contact", std::move(contact));
  }
  if (!dir->terms.empty()) {
    // Terms equal to the ones already agreed are accepted without asking. Changed terms need
    // prompt to return true, and a missing prompt counts as a refusal, before anything is posted.
    if (dir->terms != account.AgreedTerms && !(prompt && prompt(dir->terms))) {
      return tl::unexpected(RegistrationError{
          platform::Error("acme: terms of service " + dir->terms + " not agreed"), 0});
    }
    payload.emplace("termsOfServiceAgreed", true);
    result.AgreedTerms = dir->terms;
  }
  auto resp = post(ctx, dir->newAccount, std::move(payload), true);
  if (!resp) return tl::unexpected(RegistrationError{resp.error().error, resp.error().status});
  // The account URL comes only in this header, and without it no later request could be signed
  // with a kid.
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
  // The lookup helpers take a json::value, so the object is moved into one first.
  json::value v(std::move(*doc));
  return Authorization{url, str(v, "status"), challengesOf(v)};
}

// Opens an order for this single domain and returns its authorization. The order is stored under
// domain before the authorization is fetched, and a second call for the same domain replaces the
// earlier order.
platform::Result<Authorization> RemoteAcmeClient::Authorize(const Context& ctx,
                                                            const std::string& domain) {
  auto dir = directory(ctx);
  if (!dir) return platform::Fail(dir.error().error);
  json::object ident{{"type", "dns"}, {"value", domain}};
  json::object payload{{"identifiers", json::array{ident}}};
  AcmeHttpResponse resp;
  auto answer = postJson(ctx, dir->newOrder, payload, &resp);
  if (!answer) return platform::Fail(answer.error().error);
  json::value order(std::move(*answer));
  const json::array& authzs = items(order, "authorizations");
  // One identifier was sent, so exactly one authorization URL is expected. authz points into
  // order, which therefore has to stay alive until the fetch at the end.
  const json::string* authz = authzs.size() == 1 ? authzs[0].if_string() : nullptr;
  // The order's own URL is in the Location header, not in the body; CreateCert needs it for
  // polling.
  std::string location = resp.header("Location");
  if (!authz || authz->empty() || location.empty() || str(order, "finalize").empty()) {
    return platform::Fail("acme: malformed order for " + platform::Quote(domain));
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    orders_[domain] = Order{location, str(order, "finalize")};
  }
  return fetchAuthorization(ctx, std::string(authz->data(), authz->size()));
}

platform::Result<Challenge> RemoteAcmeClient::Accept(const Context& ctx, const Challenge& chal) {
  // The empty object tells the CA that the challenge is ready to be checked; sending no payload
  // would only read the challenge.
  auto doc = postJson(ctx, chal.URI, json::object{});
  if (!doc) return platform::Fail(doc.error().error);
  return challengeOf(json::value(std::move(*doc)));
}

// Turns Retry-After, given as seconds or as an HTTP date, into a wait of at least kDefaultPoll. A
// missing or unreadable header gives kDefaultPoll as well, so "0" or a date in the past cannot
// make the polling loops spin.
std::chrono::nanoseconds RemoteAcmeClient::retryAfter(const AcmeHttpResponse& resp) const {
  std::string v = resp.header("Retry-After");
  if (v.empty()) return kDefaultPoll;
  // Nine digits at most keep the value in range: 999999999 seconds is just under 10^18
  // nanoseconds, which fits in 64 bits, while ten digits might not. A longer number falls through
  // to the date parser, fails there and gives kDefaultPoll.
  if (v.find_first_not_of("0123456789") == std::string::npos && v.size() < 10) {
    return std::max<std::chrono::nanoseconds>(std::chrono::seconds(std::stoll(v)), kDefaultPoll);
  }
  tm t{};
  // The whole value has to match, hence the check that end is at the terminator. timegm reads the
  // fields as UTC, in keeping with the GMT suffix.
  if (const char* end = strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &t); end && !*end) {
    auto at = std::chrono::system_clock::from_time_t(timegm(&t));
    auto wait = at - std::chrono::system_clock::now();
    return std::max<std::chrono::nanoseconds>(wait, kDefaultPoll);
  }
  return kDefaultPoll;
}

// Polls until the authorization is valid. Only "pending" and "processing" are waited on; another
// status, or none at all, is final and fails. The loop has no limit on tries, so a deadline has to
// come from ctx.
platform::Result<Authorization> RemoteAcmeClient::WaitAuthorization(const Context& ctx,
                                                                    const std::string& uri) {
  for (;;) {
    AcmeHttpResponse resp;
    auto answer = postJson(ctx, uri, std::nullopt, &resp);
    if (!answer) return platform::Fail(answer.error().error);
    json::value doc(std::move(*answer));
    std::string status = str(doc, "status");
    if (status == "valid") return Authorization{uri, status, challengesOf(doc)};
    if (status != "pending" && status != "processing") {
      // The reason sits in the failed challenge's error.
      std::string why;
      // Only the first challenge that carries an error is quoted.
      for (const json::value& c : items(doc, "challenges")) {
        if (const json::value* err = member(c, "error")) {
          why = ": " + str(*err, "type") + ": " + str(*err, "detail");
          break;
        }
      }
      return platform::Fail("acme: authorization " + uri + " is " +
                            (status.empty() ? "without status" : status) + why);
    }
    if (auto st = sleep_(ctx, retryAfter(resp)); !st) return platform::Fail(st.error());
  }
}

// Finalizes the order that Authorize stored, waits until it is valid and downloads the chain as
// DER strings, leaf first. The order leaves orders_ only after the download has parsed, so an
// earlier failure keeps it there.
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
    // Working on a copy lets the polling below run without the lock.
    order = it->second;
  }
  AcmeHttpResponse resp;
  // This answer is already the order object, and its Retry-After sets the first wait.
  auto answer = postJson(ctx, order.finalize, json::object{{"csr", Base64URL(csr)}}, &resp);
  if (!answer) return platform::Fail(answer.error().error);
  json::value doc(std::move(*answer));
  for (;;) {
    std::string status = str(doc, "status");
    if (status == "valid") break;
    // "ready" and "pending" are waited on like "processing"; "invalid" or a missing status ends
    // the attempt.
    if (status != "processing" && status != "ready" && status != "pending") {
      std::string why;
      if (const json::value* err = member(doc, "error")) why = ": " + str(*err, "detail");
      return platform::Fail("acme: order " + order.url + " is " + status + why);
    }
    if (auto st = sleep_(ctx, retryAfter(resp)); !st) return platform::Fail(st.error());
    // Polling reads the order's URL rather than finalize, so the signing request is submitted
    // once. resp is refilled each time to pick up the latest Retry-After.
    answer = postJson(ctx, order.url, std::nullopt, &resp);
    if (!answer) return platform::Fail(answer.error().error);
    doc = std::move(*answer);
  }
  std::string certURL = str(doc, "certificate");
  if (certURL.empty())
    return platform::Fail("acme: valid order " + order.url + " without certificate");
  // The certificate arrives as PEM text, so post is called directly; postJson would reject it.
  auto chain = post(ctx, certURL, std::nullopt, false);
  if (!chain) return platform::Fail(chain.error().error);
  auto certs = ParseCertificatesPEM(chain->body);
  if (!certs) return platform::Fail(certs.error().wrap("acme: certificate download"));
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = orders_.find(*domain);
    // Authorize may have stored a newer order for the same domain in the meantime; comparing URLs
    // keeps that one.
    if (it != orders_.end() && it->second.url == order.url) orders_.erase(it);
  }
  std::vector<std::string> der;
  for (const auto& x : *certs) {
    der.push_back(CertificateDER(x.get()));
    // The CA sends the leaf certificate first, so stopping after one leaves out the issuers.
    if (!bundle) break;
  }
  return der;
}

// Joins the token and the account key's thumbprint with a dot, which ties a challenge answer to
// this account. HTTP-01 uses the string as it is, while the TLS-SNI variants hash it into a host
// name.
platform::Result<std::string> RemoteAcmeClient::keyAuthorization(const std::string& token) const {
  auto thumb = JwkThumbprint(key_.get());
  if (!thumb) return platform::Fail(thumb.error());
  return token + "." + *thumb;
}

platform::Result<std::string> RemoteAcmeClient::HTTP01ChallengeResponse(const std::string& token) {
  return keyAuthorization(token);
}

// Builds a self-signed certificate for names under a fresh P-256 key that has nothing to do with
// the account key. names must not be empty, since its first entry is used unconditionally and
// returned with the certificate.
platform::Result<TokenCert> RemoteAcmeClient::tokenCert(
    const std::vector<std::string>& names) const {
  auto key = GenerateECDSAP256();
  if (!key) return platform::Fail(key.error());
  X509Ptr x(X509_new());
  if (!x) return platform::Fail(OsslError("acme: token certificate"));
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // A clear top bit lets the serial fit in 16 bytes of DER, with no extra zero byte to mark it as
  // positive.
  serial[0] &= 0x7f;
  BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  // The field counts from zero, so 2 means version 3, which extensions require.
  X509_set_version(x.get(), 2);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  // The certificate is valid for one day, 86400 seconds from now.
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(names[0].c_str()), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(x.get(), subject);
  X509_set_pubkey(x.get(), key->get());
  std::string san;
  // Names a and b become "DNS:a,DNS:b", the form the extension parser reads.
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  bool ok = ext && X509_add_ext(x.get(), ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed whether or not it was added; freeing null does
  // nothing.
  X509_EXTENSION_free(ext);
  // Signing comes last because the signature covers every field set above.
  if (!ok || X509_sign(x.get(), key->get(), EVP_sha256()) <= 0) {
    return platform::Fail(OsslError("acme: token certificate"));
  }
  auto cert = std::make_shared<Certificate>();
  // The DER copy is taken before x is moved into the chain.
  cert->der.push_back(CertificateDER(x.get()));
  cert->chain.push_back(std::move(x));
  cert->key = std::move(*key);
  return TokenCert{cert, names[0]};
}

platform::Result<TokenCert> RemoteAcmeClient::TLSSNI01ChallengeCert(const std::string& token) {
  auto ka = keyAuthorization(token);
  if (!ka) return platform::Fail(ka.error());
  std::string z = platform::HexEncode(Sha256(*ka));
  // The hex digest has 64 characters, one more than a DNS label may hold, so it is split into two
  // labels of 32.
  return tokenCert({z.substr(0, 32) + "." + z.substr(32) + ".acme.invalid"});
}

platform::Result<TokenCert> RemoteAcmeClient::TLSSNI02ChallengeCert(const std::string& token) {
  auto ka = keyAuthorization(token);
  if (!ka) return platform::Fail(ka.error());
  std::string a = platform::HexEncode(Sha256(token));
  std::string b = platform::HexEncode(Sha256(*ka));
  // The first name depends on the token alone and the second on the key authorization. Their order
  // matters, because tokenCert returns the first one as the name that goes with the certificate.
  return tokenCert({a.substr(0, 32) + "." + a.substr(32) + ".token.acme.invalid",
                    b.substr(0, 32) + "." + b.substr(32) + ".ka.acme.invalid"});
}

}  // namespace zolt::autocert
