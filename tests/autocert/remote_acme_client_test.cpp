#include "autocert/remote_acme_client.h"

#include <deque>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "autocert/keys.h"
#include "autocert/manager.h"
#include "autocert/pem.h"
#include "platform/base64.h"
#include "testing.h"

namespace zolt::autocert {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The string member key of a JSON object, or "" when it has none.
std::string str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The JSON object text holds; an empty one when text is no JSON object.
json::object parseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  return !ec && v.is_object() ? v.get_object() : json::object();
}

std::string unB64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  return platform::Base64Decode(s).value_or("<bad base64>");
}

std::string hexSha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out;
  char buf[3];
  for (unsigned char c : md) {
    snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Checks a JWS signature with OpenSSL's verifier, independent of how the
// client produced it.
bool verifies(EVP_PKEY* key, const std::string& input, std::string sig) {
  if (IsECDSA(key)) {
    if (sig.size() != 64) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(es, &der);
    sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

struct Post {
  std::string url;
  json::object protectedHeader;
  std::optional<json::object> payload;  // none: POST-as-GET
};

// A certificate authority in a script: canned answers per URL (the last
// one repeats), a directory, fresh nonces, and a check of every signed
// request against the key it was given.
class ScriptedCA : public AcmeTransport {
 public:
  platform::Result<AcmeHttpResponse> Do(const Context&, const std::string& method,
                                        const std::string& url, const std::string& contentType,
                                        const std::string& body) override {
    AcmeHttpResponse r;
    if (method == "GET" && url == kDir) {
      r.status = 200;
      r.body =
          R"({"newNonce":"https://ca.test/nonce","newAccount":"https://ca.test/acct",)"
          R"("newOrder":"https://ca.test/order","meta":{"termsOfService":"https://ca.test/tos"}})";
      return r;
    }
    if (method == "HEAD" && url == "https://ca.test/nonce") {
      r.status = 200;
      r.headers.emplace_back("Replay-Nonce", issue());
      return r;
    }
    EXPECT_EQ(method, "POST");
    EXPECT_EQ(contentType, "application/jose+json");
    json::object jws = parseObject(body);
    if (jws.empty()) return platform::Fail("bad body");
    std::string prot64 = str(jws, "protected"), pay64 = str(jws, "payload");
    json::object prot = parseObject(unB64URL(prot64));
    if (prot.empty()) return platform::Fail("bad protected header");
    EXPECT_TRUE(verifies(key, prot64 + "." + pay64, unB64URL(str(jws, "signature")))) << url;
    EXPECT_EQ(str(prot, "url"), url);
    EXPECT_EQ(issued.erase(str(prot, "nonce")), 1u) << "nonce reused or unknown";
    Post p{url, prot, std::nullopt};
    if (!pay64.empty()) p.payload = parseObject(unB64URL(pay64));
    posts.push_back(p);
    auto& q = script[url];
    if (q.empty()) return platform::Fail("unscripted " + url);
    r = q.front();
    if (q.size() > 1) q.pop_front();
    r.headers.emplace_back("Replay-Nonce", issue());
    return r;
  }

  void on(const std::string& url, int status, std::string body,
          std::vector<std::pair<std::string, std::string>> headers = {}) {
    AcmeHttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    script[url].push_back(r);
  }

  static constexpr char kDir[] = "https://ca.test/dir";
  EVP_PKEY* key = nullptr;
  std::vector<Post> posts;
  std::map<std::string, std::deque<AcmeHttpResponse>> script;

 private:
  std::string issue() {
    std::string n = "n" + std::to_string(++nonceCount_);
    issued.insert(n);
    return n;
  }
  std::set<std::string> issued;
  int nonceCount_ = 0;
};

constexpr char kBadNonce[] = R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})";
constexpr char kAuthz[] =
    R"({"status":"pending","identifier":{"type":"dns","value":"a.example"},"challenges":[)"
    R"({"type":"dns-01","url":"https://ca.test/chal/1","token":"t1","status":"pending"},)"
    R"({"type":"http-01","url":"https://ca.test/chal/2","token":"t2","status":"pending"}]})";

class RemoteAcmeClientTest : public ::testing::Test {
 protected:
  void SetUp() override { useKey(std::move(*GenerateECDSAP256())); }
  void useKey(EVPKeyPtr key) {
    ca->key = key.get();
    client->SetKey(std::move(key));
    client->SetSleep([this](const Context& ctx, std::chrono::nanoseconds d) {
      slept.push_back(d);
      return ctx.Check();
    });
  }
  void registered() {
    ca->on("https://ca.test/acct", 201, "{}", {{"Location", "https://ca.test/acct/7"}});
    ASSERT_TRUE(client->Register(Context::Background(), Account{}, AcceptTOS));
  }
  void ordered() {
    ca->on("https://ca.test/order", 201,
           R"({"status":"pending","authorizations":["https://ca.test/authz/1"],)"
           R"("finalize":"https://ca.test/finalize/1"})",
           {{"Location", "https://ca.test/order/1"}});
    ca->on("https://ca.test/authz/1", 200, kAuthz);
    auto authz = client->Authorize(Context::Background(), "a.example");
    ASSERT_TRUE(authz) << authz.error().message();
  }

  std::shared_ptr<ScriptedCA> ca = std::make_shared<ScriptedCA>();
  std::unique_ptr<RemoteAcmeClient> client =
      std::make_unique<RemoteAcmeClient>(ca, ScriptedCA::kDir);
  std::vector<std::chrono::nanoseconds> slept;
};

TEST_F(RemoteAcmeClientTest, RegistersWithJwkThenSignsWithKid) {
  for (bool rsa : {false, true}) {
    ca = std::make_shared<ScriptedCA>();
    client = std::make_unique<RemoteAcmeClient>(ca, ScriptedCA::kDir);
    useKey(rsa ? std::move(*GenerateRSA(2048)) : std::move(*GenerateECDSAP256()));
    ca->on("https://ca.test/acct", 200, "{}", {{"Location", "https://ca.test/acct/7"}});
    std::vector<std::string> asked;
    auto acct = client->Register(Context::Background(), Account{{"mailto:ops@a.example"}, ""},
                                 [&](const std::string& tos) {
                                   asked.push_back(tos);
                                   return true;
                                 });
    ASSERT_TRUE(acct) << acct.error().error.message();
    EXPECT_EQ(acct->AgreedTerms, "https://ca.test/tos");
    EXPECT_EQ(asked, std::vector<std::string>{"https://ca.test/tos"});
    ASSERT_EQ(ca->posts.size(), 1u);
    const Post& reg = ca->posts[0];
    EXPECT_EQ(str(reg.protectedHeader, "alg"), rsa ? "RS256" : "ES256");
    EXPECT_EQ(reg.protectedHeader.if_contains("kid"), nullptr);
    ASSERT_NE(reg.protectedHeader.if_contains("jwk"), nullptr);
    EXPECT_EQ(str(reg.protectedHeader.at("jwk").as_object(), "kty"), rsa ? "RSA" : "EC");
    EXPECT_EQ(json::serialize(*reg.payload),
              R"({"contact":["mailto:ops@a.example"],"termsOfServiceAgreed":true})");

    ordered();
    ASSERT_EQ(ca->posts.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(str(ca->posts[i].protectedHeader, "kid"), "https://ca.test/acct/7");
      EXPECT_EQ(ca->posts[i].protectedHeader.if_contains("jwk"), nullptr);
    }
    EXPECT_EQ(json::serialize(*ca->posts[1].payload),
              R"({"identifiers":[{"type":"dns","value":"a.example"}]})");
    EXPECT_FALSE(ca->posts[2].payload) << "authorizations are fetched with POST-as-GET";
  }
}

TEST_F(RemoteAcmeClientTest, RegistrationOutcomes) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool agree;
    std::string wantError;  // empty: success
    int wantStatus;
    size_t wantPosts;
  } cases[] = {
      {"terms refused", 201, "{}", false, "acme: terms of service https://ca.test/tos not agreed",
       0, 0},
      {"problem document", 403,
       R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"no"})", true,
       "acme: 403 urn:ietf:params:acme:error:unauthorized: no", 403, 1},
      {"other failure", 502, "bad gateway", true, "acme: 502: bad gateway", 502, 1},
      {"no account address", 201, "{}", true, "acme: account created without Location", 201, 1},
  };
  for (const auto& c : cases) {
    ca = std::make_shared<ScriptedCA>();
    client = std::make_unique<RemoteAcmeClient>(ca, ScriptedCA::kDir);
    useKey(std::move(*GenerateECDSAP256()));
    ca->on("https://ca.test/acct", c.status, c.body);
    auto got = client->Register(Context::Background(), Account{},
                                [&](const std::string&) { return c.agree; });
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().error.message(), c.wantError) << c.name;
    EXPECT_EQ(got.error().httpStatus, c.wantStatus) << c.name;
    EXPECT_EQ(ca->posts.size(), c.wantPosts) << c.name;
  }
}

TEST_F(RemoteAcmeClientTest, RejectedNonceIsRetriedOnce) {
  struct Case {
    int rejections;
    bool ok;
  } cases[] = {{0, true}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    ca = std::make_shared<ScriptedCA>();
    client = std::make_unique<RemoteAcmeClient>(ca, ScriptedCA::kDir);
    useKey(std::move(*GenerateECDSAP256()));
    for (int i = 0; i < c.rejections; ++i) ca->on("https://ca.test/acct", 400, kBadNonce);
    ca->on("https://ca.test/acct", 201, "{}", {{"Location", "https://ca.test/acct/1"}});
    auto got = client->Register(Context::Background(), Account{}, AcceptTOS);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.rejections;
    EXPECT_EQ(ca->posts.size(), static_cast<size_t>(std::min(c.rejections + 1, 2)));
    if (!got) {
      EXPECT_EQ(got.error().httpStatus, 400);
    }
  }
}

TEST_F(RemoteAcmeClientTest, WaitAuthorizationPollsAtTheCAsPace) {
  registered();
  const std::string pending = R"({"status":"pending","challenges":[]})";
  ca->on("https://ca.test/authz/1", 200, pending, {{"Retry-After", "3"}});
  ca->on("https://ca.test/authz/1", 200, pending);
  ca->on("https://ca.test/authz/1", 200, pending, {{"Retry-After", "soon"}});
  ca->on("https://ca.test/authz/1", 200, R"({"status":"valid","challenges":[]})");
  auto got = client->WaitAuthorization(Context::Background(), "https://ca.test/authz/1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Status, "valid");
  std::vector<std::chrono::nanoseconds> want{3s, 1s, 1s};
  EXPECT_EQ(slept, want);
}

TEST_F(RemoteAcmeClientTest, WaitAuthorizationFailures) {
  registered();
  ca->on("https://ca.test/authz/2", 200,
         R"({"status":"invalid","challenges":[{"type":"http-01","status":"invalid",)"
         R"("error":{"type":"urn:ietf:params:acme:error:unauthorized","detail":"got 404"}}]})");
  auto invalid = client->WaitAuthorization(Context::Background(), "https://ca.test/authz/2");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(),
            "acme: authorization https://ca.test/authz/2 is invalid: "
            "urn:ietf:params:acme:error:unauthorized: got 404");

  ca->on("https://ca.test/authz/3", 200, R"({"status":"pending"})");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  client->SetSleep([cancel = cancel](const Context& c, std::chrono::nanoseconds) {
    cancel();
    return c.Check();
  });
  auto ended = client->WaitAuthorization(ctx, "https://ca.test/authz/3");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrCanceled()));
}

TEST_F(RemoteAcmeClientTest, CreateCertFinalizesTheRememberedOrder) {
  registered();
  testing::TestCA issuer;
  EVPKeyPtr leafKey = std::move(*GenerateECDSAP256());
  X509Ptr leaf = issuer.Issue(leafKey.get(), {{"a.example"}, ""});
  std::string chainPem = testing::PemOf(leaf.get()) + testing::PemOf(issuer.cert());
  auto csr = certRequest(leafKey.get(), "a.example");
  ASSERT_TRUE(csr);

  auto noOrder = client->CreateCert(Context::Background(), *csr, 0s, true);
  ASSERT_FALSE(noOrder);
  EXPECT_EQ(noOrder.error().message(), "acme: no authorized order for \"a.example\"");

  for (bool bundle : {true, false}) {
    ordered();
    ca->script.erase("https://ca.test/order/1");
    ca->on("https://ca.test/finalize/1", 200, R"({"status":"processing"})", {{"Retry-After", "2"}});
    ca->on("https://ca.test/order/1", 200,
           R"({"status":"valid","certificate":"https://ca.test/cert/1"})");
    ca->on("https://ca.test/cert/1", 200, chainPem);
    slept.clear();
    size_t before = ca->posts.size();
    auto got = client->CreateCert(Context::Background(), *csr, 0s, bundle);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> want{CertificateDER(leaf.get())};
    if (bundle) want.push_back(CertificateDER(issuer.cert()));
    EXPECT_EQ(*got, want);
    EXPECT_EQ(slept, std::vector<std::chrono::nanoseconds>{2s});
    ASSERT_EQ(ca->posts.size(), before + 3);
    EXPECT_EQ(str(*ca->posts[before].payload, "csr"), platform::Base64URL(*csr));
    EXPECT_FALSE(ca->posts[before + 2].payload) << "download with POST-as-GET";
  }

  ordered();
  ca->script.erase("https://ca.test/finalize/1");
  ca->on("https://ca.test/finalize/1", 403,
         R"({"type":"urn:ietf:params:acme:error:orderNotReady","detail":"pending"})");
  auto refused = client->CreateCert(Context::Background(), *csr, 0s, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "acme: 403 urn:ietf:params:acme:error:orderNotReady: pending");
}

TEST_F(RemoteAcmeClientTest, ChallengeAnswersDeriveFromTheAccountKey) {
  auto thumb = JwkThumbprint(client->Key());
  ASSERT_TRUE(thumb);
  // A P-256 JWK's SHA-256 digest: 43 base64url characters.
  EXPECT_EQ(thumb->size(), 43u);
  const std::string keyAuth = "tok." + *thumb;
  EXPECT_EQ(*client->HTTP01ChallengeResponse("tok"), keyAuth);

  std::string z = hexSha256(keyAuth), t = hexSha256("tok");
  struct Case {
    platform::Result<TokenCert> cert;
    std::string name;
    std::vector<std::string> sans;
  } cases[] = {
      {client->TLSSNI01ChallengeCert("tok"),
       z.substr(0, 32) + "." + z.substr(32) + ".acme.invalid",
       {z.substr(0, 32) + "." + z.substr(32) + ".acme.invalid"}},
      {client->TLSSNI02ChallengeCert("tok"),
       t.substr(0, 32) + "." + t.substr(32) + ".token.acme.invalid",
       {t.substr(0, 32) + "." + t.substr(32) + ".token.acme.invalid",
        z.substr(0, 32) + "." + z.substr(32) + ".ka.acme.invalid"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.cert);
    EXPECT_EQ(c.cert->name, c.name);
    X509* x = c.cert->cert->leaf();
    for (const auto& san : c.sans) EXPECT_EQ(X509_check_host(x, san.c_str(), 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_private_key(x, c.cert->cert->key.get()), 1);
    EXPECT_TRUE(IsECDSA(c.cert->cert->key.get()));
    EXPECT_EQ(EVP_PKEY_get_bits(c.cert->cert->key.get()), 256);
    EXPECT_FALSE(EVP_PKEY_eq(c.cert->cert->key.get(), client->Key()) == 1) << "a fresh key";
  }
}

TEST(NewRemoteAcmeClient, TrustFileMustHoldCertificates) {
  testing::TempDir tmp;
  testing::TestCA ca;
  testing::WriteAll(tmp.path() + "/ca.pem", testing::PemOf(ca.cert()));
  testing::WriteAll(tmp.path() + "/key.pem",
                    "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
  struct Case {
    std::string file;
    bool ok;
  } cases[] = {
      {"", true},
      {tmp.path() + "/ca.pem", true},
      {tmp.path() + "/missing.pem", false},
      {tmp.path() + "/key.pem", false},
  };
  for (const auto& c : cases) {
    auto got = NewRemoteAcmeClient("", {}, c.file);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.file;
    if (got) {
      EXPECT_EQ((*got)->DirectoryURL(), kLetsEncryptURL);
    }
  }
}

}  // namespace
}  // namespace zolt::autocert
