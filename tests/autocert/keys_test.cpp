#include <openssl/encoder.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "autocert/keys.h"
#include "autocert/pem.h"
#include "testing.h"

namespace zolt::autocert {
namespace {

using testing::RequestNames;

std::string encode(EVP_PKEY* key, const char* structure) {
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", structure, nullptr);
  unsigned char* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ectx, &buf, &len), 1) << structure;
  OSSL_ENCODER_CTX_free(ectx);
  std::string out(reinterpret_cast<char*>(buf), len);
  OPENSSL_free(buf);
  return out;
}

EVP_PKEY* rsaKey() {
  static EVPKeyPtr k = std::move(*GenerateRSA(2048));
  return k.get();
}

EVP_PKEY* ecKey() {
  static EVPKeyPtr k = std::move(*GenerateECDSAP256());
  return k.get();
}

TEST(Pem, EncodesSixtyFourCharacterLinesAndReadsThemBack) {
  std::string bytes(200, '\x5a');
  std::string pem = PemEncode("CERTIFICATE", bytes);
  size_t start = pem.find('\n') + 1;
  size_t end = pem.find("-----END");
  for (size_t i = start; i < end;) {
    size_t nl = pem.find('\n', i);
    EXPECT_LE(nl - i, 64u);
    if (nl + 1 < end) {
      EXPECT_EQ(nl - i, 64u);
    }
    i = nl + 1;
  }
  EXPECT_EQ(pem.substr(0, 28), "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
  std::string_view rest;
  auto b = PemDecode(pem, &rest);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, "CERTIFICATE");
  EXPECT_EQ(b->bytes, bytes);
  EXPECT_EQ(rest, "");
}

TEST(Pem, DecodeSkipsLeadingTextAndReportsTheRest) {
  const std::string block = "-----BEGIN X-----\nZm9v\n-----END X-----\n";
  struct Case {
    std::string in;
    bool found;
    std::string rest;  // when found
  } cases[] = {
      {block, true, ""},
      {"some text\n" + block, true, ""},
      {block + "trailing", true, "trailing"},
      {block + block, true, block},
      {"-----BEGIN X-----\n-----END X-----\n", true, ""},
      {"-----BEGIN X-----\nZm9v\n-----END Y-----\n", false, ""},
      {"-----BEGIN X-----\nZm9\n-----END X-----\n", false, ""},
      {"-----BEGIN X-----\nZm9v\n", false, ""},
      {"-----BEGIN X-----\nZm9v\n-----END X----- junk\n", false, ""},
      {"no pem at all", false, ""},
      {"", false, ""},
      // A malformed block is passed over for the next one.
      {"-----BEGIN X-----\n!!\n-----END X-----\n" + block, true, ""},
  };
  for (const auto& c : cases) {
    std::string_view rest;
    auto b = PemDecode(c.in, &rest);
    EXPECT_EQ(b.has_value(), c.found) << c.in;
    if (c.found && b) {
      EXPECT_EQ(rest, c.rest) << c.in;
    } else {
      EXPECT_EQ(rest, c.in);
    }
  }
}

TEST(Keys, ParsePrivateKeyForms) {
  EVPKeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(ed);
  struct Case {
    const char* name;
    std::string der;
    EVP_PKEY* want;     // null: an error
    const char* error;  // when want is null
  } cases[] = {
      {"PKCS #1", encode(rsaKey(), "type-specific"), rsaKey(), nullptr},
      {"PKCS #8 RSA", encode(rsaKey(), "PrivateKeyInfo"), rsaKey(), nullptr},
      {"PKCS #8 ECDSA", encode(ecKey(), "PrivateKeyInfo"), ecKey(), nullptr},
      {"SEC 1", encode(ecKey(), "type-specific"), ecKey(), nullptr},
      {"PKCS #8 Ed25519", encode(ed.get(), "PrivateKeyInfo"), nullptr,
       "acme/autocert: unknown private key type in PKCS#8 wrapping"},
      {"garbage", "not a key", nullptr, "acme/autocert: failed to parse private key"},
      {"empty", "", nullptr, "acme/autocert: failed to parse private key"},
      {"trailing byte", encode(ecKey(), "type-specific") + "x", nullptr,
       "acme/autocert: failed to parse private key"},
      {"truncated", encode(rsaKey(), "type-specific").substr(0, 100), nullptr,
       "acme/autocert: failed to parse private key"},
  };
  for (const auto& c : cases) {
    auto got = parsePrivateKey(c.der);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(EVP_PKEY_eq(got->get(), c.want), 1) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(Keys, EncodedKeysReadBackAsTheSameKey) {
  struct Case {
    EVP_PKEY* key;
    platform::Status (*encode)(std::string&, EVP_PKEY*);
    const char* type;
    EVP_PKEY* wrongKey;
  } cases[] = {
      {ecKey(), encodeECDSAKey, "EC PRIVATE KEY", rsaKey()},
      {rsaKey(), encodeRSAKey, "RSA PRIVATE KEY", ecKey()},
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    ASSERT_TRUE(c.encode(out, c.key)) << c.type;
    std::string_view rest;
    auto block = PemDecode(std::string_view(out).substr(6), &rest);
    ASSERT_TRUE(block) << c.type;
    EXPECT_EQ(block->type, c.type);
    EXPECT_EQ(block->bytes, encode(c.key, "type-specific")) << c.type;
    auto back = parsePrivateKey(block->bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back->get(), c.key), 1);
    std::string unused;
    EXPECT_FALSE(c.encode(unused, c.wrongKey)) << c.type;
  }
}

TEST(Keys, CertRequestNamesTheDomainInSubjectAndAlternativeNames) {
  const std::string longName = std::string(70, 'a') + ".example";
  struct Case {
    EVP_PKEY* key;
    std::string cn;
    std::vector<std::string> ext;
    std::string wantCN;
    std::vector<std::string> wantNames;
    int wantSig;
  } cases[] = {
      {ecKey(), "a.example", {}, "a.example", {"a.example"}, NID_ecdsa_with_SHA256},
      {rsaKey(), "a.example", {}, "a.example", {"a.example"}, NID_sha256WithRSAEncryption},
      {ecKey(),
       "a.example",
       {"b.example", "a.example"},
       "a.example",
       {"a.example", "b.example"},
       NID_ecdsa_with_SHA256},
      // Too long for a common name: the alternative name carries it.
      {ecKey(), longName, {}, "", {longName}, NID_ecdsa_with_SHA256},
  };
  for (const auto& c : cases) {
    auto der = certRequest(c.key, c.cn, c.ext);
    ASSERT_TRUE(der) << c.cn << ": " << der.error().message();
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
    ASSERT_TRUE(req);
    EXPECT_EQ(X509_REQ_verify(req.get(), c.key), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), c.wantSig);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), c.key), 1);
    std::string cn;
    EXPECT_EQ(RequestNames(req.get(), &cn), c.wantNames);
    EXPECT_EQ(cn, c.wantCN);
  }
}

}  // namespace
}  // namespace zolt::autocert
