// Owning pointers for OpenSSL objects.
#pragma once

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace zolt::platform {

template <typename T, void (*Free)(T*)>
struct OpenSSLDeleter {
  void operator()(T* p) const { Free(p); }
};

using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509, X509_free>>;
using EVPKeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO, BIO_free_all>>;
using SSLCtxPtr = std::unique_ptr<SSL_CTX, OpenSSLDeleter<SSL_CTX, SSL_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, OpenSSLDeleter<SSL, SSL_free>>;

// The text of the oldest error on this thread's OpenSSL error queue (the
// queue is cleared), or fallback when it is empty.
std::string OpenSSLError(const char* fallback);

}  // namespace zolt::platform
