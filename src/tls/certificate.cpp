/*
 * Turns PEM text or files into an immutable certificate chain with its matching private key, and
 * reads names from the leaf. LoadX509KeyPair only reads the files and hands their text to
 * X509KeyPair, which splits it into blocks, decodes them and checks that key and leaf belong
 * together. Failures come back as error results, and OpenSSL's error queue is emptied along the
 * way.
 */
#include "tls/certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "platform/files.h"
#include "platform/x509_names.h"

namespace zolt::tls {

using platform::Fail;
using platform::Result;

namespace {

// 4 << 20 is 4194304 bytes, the limit passed for each of the two files.
constexpr uint64_t kMaxPEMFile = 4 << 20;

// One PEM block: its type and its DER bytes.
struct PEMBlock {
  std::string type;
  std::string der;
};

// Reads every PEM block of text in order; unparseable remainders end the walk.
std::vector<PEMBlock> ReadPEMBlocks(const std::string& text) {
  std::vector<PEMBlock> out;
  platform::BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // DER can contain zero bytes, so the string is built from the pointer and the length. It holds
    // a copy, which lets the OpenSSL buffers be freed right after.
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The walk ends with a failed read, even at a normal end of input, and that leaves an entry in
  // the thread's error queue. Left there, it could be mistaken for the error of a later OpenSSL
  // call.
  ERR_clear_error();
  return out;
}

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

Result<CertificatePtr> X509KeyPair(const std::string& certPEM, const std::string& keyPEM) {
  auto cert = std::make_shared<Certificate>();
  auto certBlocks = ReadPEMBlocks(certPEM);
  for (const auto& b : certBlocks) {
    if (b.type != "CERTIFICATE") continue;
    // d2i_X509 advances the pointer it is given, so it gets a local one.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
    platform::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(b.der.size())));
    if (!x) {
      ERR_clear_error();
      return Fail("tls: failed to parse certificate");
    }
    cert->chain.push_back(std::move(x));
  }
  if (cert->chain.empty()) {
    if (certBlocks.empty()) return Fail("tls: failed to find any PEM data in certificate input");
    return Fail("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }

  auto keyBlocks = ReadPEMBlocks(keyPEM);
  // Points into keyBlocks, which must stay unchanged while the key is decoded.
  const PEMBlock* keyBlock = nullptr;
  for (const auto& b : keyBlocks) {
    if (b.type == "PRIVATE KEY" || EndsWith(b.type, " PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
  }
  if (!keyBlock) {
    if (keyBlocks.empty()) return Fail("tls: failed to find any PEM data in key input");
    return Fail("tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  long len = static_cast<long>(keyBlock->der.size());
  EVP_PKEY* key = nullptr;
  // These two PEM types name the key's algorithm; for the others, such as "PRIVATE KEY", OpenSSL
  // finds it from the DER.
  if (keyBlock->type == "RSA PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  } else if (keyBlock->type == "EC PRIVATE KEY") {
    key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  } else {
    key = d2i_AutoPrivateKey(nullptr, &p, len);
  }
  ERR_clear_error();
  if (!key) return Fail("tls: failed to parse private key");
  // The certificate owns the key from here on, so the mismatch return below needs no free of its
  // own.
  cert->key.reset(key);
  if (X509_check_private_key(cert->leaf(), cert->key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return CertificatePtr(std::move(cert));
}

Result<CertificatePtr> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = platform::ReadFile(certFile, kMaxPEMFile);
  if (!certPEM) return Fail(certPEM.error());
  auto keyPEM = platform::ReadFile(keyFile, kMaxPEMFile);
  if (!keyPEM) return Fail(keyPEM.error());
  return X509KeyPair(*certPEM, *keyPEM);
}

std::string LeafCommonName(const Certificate& c) {
  X509* leaf = c.leaf();
  return leaf ? platform::CertCommonName(leaf) : std::string();
}

std::vector<std::string> LeafDNSNames(const Certificate& c) {
  X509* leaf = c.leaf();
  return leaf ? platform::CertDNSNames(leaf) : std::vector<std::string>();
}

}  // namespace zolt::tls
