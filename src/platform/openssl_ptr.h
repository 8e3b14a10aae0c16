// Owning pointers for OpenSSL objects.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace zolt::platform {

template <typename T, void (*Free)(T*)>
struct OpenSSLDeleter {
  void operator()(T* p) const { Free(p); }
};

using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509, X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OpenSSLDeleter<X509_REQ, X509_REQ_free>>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY, EVP_PKEY_free>>;
using EVPMDCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSSLDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ECDSASigPtr = std::unique_ptr<ECDSA_SIG, OpenSSLDeleter<ECDSA_SIG, ECDSA_SIG_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSSLDeleter<BIGNUM, BN_free>>;
using BIOPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO, BIO_free_all>>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, OpenSSLDeleter<SSL_CTX, SSL_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, OpenSSLDeleter<SSL, SSL_free>>;
using SSLSessionPtr = std::unique_ptr<SSL_SESSION, OpenSSLDeleter<SSL_SESSION, SSL_SESSION_free>>;

// The text of the oldest error on this thread's OpenSSL error queue (the
// queue is cleared), or fallback when it is empty.
std::string OpenSSLError(const char* fallback);

}  // namespace zolt::platform
