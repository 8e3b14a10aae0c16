/*
 * Runs validCert over chains issued by a test CA and pins the exact text of each refusal. A table
 * varies one thing at a time (name, dates, chain, key) around a good certificate, and a second
 * test moves the time passed in instead of the certificate's dates. The texts are compared whole,
 * so changing a message in validCert means changing it here.
 */
#include <gtest/gtest.h>

#include "autocert/valid_cert.h"
#include "testing.h"

namespace zolt::autocert {
namespace {

using namespace std::chrono_literals;
using testing::CertSpec;
using testing::TestCA;

TEST(ValidCert, EveryCheckAndItsText) {
  TestCA ca;
  EVPKeyPtr ec = std::move(*GenerateECDSAP256());
  EVPKeyPtr ec2 = std::move(*GenerateECDSAP256());
  EVPKeyPtr rsa = std::move(*GenerateRSA(2048));
  EVPKeyPtr rsa2 = std::move(*GenerateRSA(2048));
  // Neither RSA nor EC, to reach the unknown-algorithm answer. Its row passes an EC key, so that
  // answer has to come before any complaint about differing key types.
  EVPKeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  // The bytes are copied out before the temporary certificate is freed at the end of the
  // expression. The leaf comes first, then its issuer.
  auto der = [&](EVP_PKEY* pub, CertSpec spec) {
    return std::vector<std::string>{CertificateDER(ca.Issue(pub, spec).get()), ca.der()};
  };
  const CertSpec good{{"a.example"}, "a.example"};
  std::vector<std::string> goodChain = der(ec.get(), good);

  // The braces passed to der fill CertSpec in order: alternative names, common name, start, end.
  // Rows that give just two values keep the default dates, from an hour ago to 90 days ahead. The
  // keys are borrowed from the locals above.
  struct Case {
    const char* name;
    std::string domain;
    std::vector<std::string> chain;
    EVP_PKEY* key;
    const char* want;  // null: valid
  } cases[] = {
      {"good", "a.example", goodChain, ec.get(), nullptr},
      {"case-insensitive name", "A.Example", goodChain, ec.get(), nullptr},
      {"rsa", "a.example", der(rsa.get(), good), rsa.get(), nullptr},
      {"wildcard", "x.w.example", der(ec.get(), {{"*.w.example"}, ""}), ec.get(), nullptr},
      {"wildcard covers one label", "y.x.w.example", der(ec.get(), {{"*.w.example"}, ""}), ec.get(),
       "x509: certificate is valid for *.w.example, not y.x.w.example"},
      {"wildcard needs a label", "w.example", der(ec.get(), {{"*.w.example"}, ""}), ec.get(),
       "x509: certificate is valid for *.w.example, not w.example"},
      {"common name without alternative names", "a.example", der(ec.get(), {{}, "a.example"}),
       ec.get(), nullptr},
      {"common name ignored beside alternative names", "a.example",
       der(ec.get(), {{"b.example"}, "a.example"}), ec.get(),
       "x509: certificate is valid for b.example, not a.example"},
      {"foreign", "b.example", goodChain, ec.get(),
       "x509: certificate is valid for a.example, not b.example"},
      {"no names", "a.example", der(ec.get(), {{}, ""}), ec.get(),
       "x509: certificate is not valid for any names, but wanted to match a.example"},
      {"expired", "a.example", der(ec.get(), {{"a.example"}, "", -48h, -24h}), ec.get(),
       "acme/autocert: expired certificate"},
      {"not yet valid", "a.example", der(ec.get(), {{"a.example"}, "", 24h, 48h}), ec.get(),
       "acme/autocert: certificate is not valid yet"},
      {"empty chain", "a.example", {}, ec.get(), "acme/autocert: no public key found"},
      {"damaged",
       "a.example",
       {goodChain[0].substr(0, goodChain[0].size() - 9)},
       ec.get(),
       "acme/autocert: no public key found"},
      {"damaged issuer",
       "a.example",
       {goodChain[0], "junk"},
       ec.get(),
       "acme/autocert: no public key found"},
      {"ec leaf, rsa key", "a.example", goodChain, rsa.get(),
       "acme/autocert: private key type does not match public key type"},
      {"rsa leaf, ec key", "a.example", der(rsa.get(), good), ec.get(),
       "acme/autocert: private key type does not match public key type"},
      {"other ec key", "a.example", goodChain, ec2.get(),
       "acme/autocert: private key does not match public key"},
      {"other rsa key", "a.example", der(rsa.get(), good), rsa2.get(),
       "acme/autocert: private key does not match public key"},
      {"ed25519 leaf", "a.example", der(ed.get(), good), ec.get(),
       "acme/autocert: unknown public key algorithm"},
  };
  for (const auto& c : cases) {
    // The CA is not passed in, so what is judged is the leaf's names, dates and key and whether
    // each chain entry parses.
    auto got = validCert(c.domain, c.chain, c.key, std::chrono::system_clock::now());
    if (!c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // Success returns the whole chain parsed, not just the leaf.
      EXPECT_EQ(got->size(), c.chain.size()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(ValidCert, JudgesValidityAtTheGivenTime) {
  TestCA ca;
  EVPKeyPtr ec = std::move(*GenerateECDSAP256());
  // A leaf without its issuer is a valid chain here. It runs from an hour ago to 24 hours ahead.
  std::vector<std::string> chain{
      CertificateDER(ca.Issue(ec.get(), {{"a.example"}, "", -1h, 24h}).get())};
  auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(validCert("a.example", chain, ec.get(), now));
  // 25 hours on is an hour past the end, and 2 hours back is an hour before the start. The real
  // time is the same for all three calls, so the answers can differ only through the argument.
  EXPECT_EQ(validCert("a.example", chain, ec.get(), now + 25h).error().message(),
            "acme/autocert: expired certificate");
  EXPECT_EQ(validCert("a.example", chain, ec.get(), now - 2h).error().message(),
            "acme/autocert: certificate is not valid yet");
}

}  // namespace
}  // namespace zolt::autocert
