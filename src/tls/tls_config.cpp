#include "tls/tls_config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

#include "http/server.h"

namespace zolt::tls {

using platform::Fail;
using platform::Result;

const char* const kCipherList =
    "ECDHE-RSA-AES128-GCM-SHA256:"    // 0xC02F
    "ECDHE-ECDSA-AES128-GCM-SHA256:"  // 0xC02B
    "ECDHE-RSA-AES256-GCM-SHA384:"    // 0xC030
    "ECDHE-ECDSA-AES256-GCM-SHA384:"  // 0xC02C
    "ECDHE-RSA-CHACHA20-POLY1305:"    // 0xCCA8
    "ECDHE-ECDSA-CHACHA20-POLY1305:"  // 0xCCA9
    "ECDHE-RSA-AES128-SHA256:"        // 0xC027
    "ECDHE-ECDSA-AES128-SHA:"         // 0xC009
    "ECDHE-ECDSA-AES256-SHA:"         // 0xC00A
    "ECDHE-RSA-AES128-SHA:"           // 0xC013
    "ECDHE-RSA-AES256-SHA:"           // 0xC014
    "ECDHE-ECDSA-AES128-SHA256:"      // 0xC023
    "AES128-GCM-SHA256:"              // 0x009C
    "AES256-GCM-SHA384:"              // 0x009D
    "AES256-SHA";                     // 0x0035

namespace {

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHTTP11[] = "http/1.1";
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == 8 && std::memcmp(in + i + 1, kHTTP11, 8) == 0) {
      *out = in + i + 1;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  // No common protocol: go on without ALPN; the connection speaks HTTP/1.1.
  return SSL_TLSEXT_ERR_NOACK;
}

// Installs the chosen certificate on the connection once the client hello
// (with its server name) has been read.
int CertCallback(SSL* ssl, void* arg) {
  auto* config = static_cast<TLSConfig*>(arg);
  HelloInfo hello;
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  hello.serverName = name ? name : "";
  hello.ssl = ssl;
  if (const auto* addrs = http::ConnectionAddrsOf(ssl)) {
    hello.localAddr = addrs->local;
    hello.remoteAddr = addrs->remote;
  }
  auto chosen = config->Select(hello);
  if (!chosen || !*chosen) return 0;
  const Certificate& c = **chosen;
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < c.chain.size(); ++i) sk_X509_push(chain, c.chain[i].get());
  int ok = SSL_use_cert_and_key(ssl, c.leaf(), c.key.get(), chain, 1);
  sk_X509_free(chain);
  return ok == 1 ? 1 : 0;
}

}  // namespace

Result<std::shared_ptr<TLSConfig>> TLSConfig::New() {
  std::shared_ptr<TLSConfig> config(new TLSConfig());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail("tls: cannot create the server context");
  config->ctx_ = ctx;
  // TLS 1.0 and 1.1 are deprecated and refused by OpenSSL 3's defaults;
  // TLS 1.2 is the floor.
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_cipher_list(ctx, kCipherList) == 1 &&
            SSL_CTX_set1_groups_list(ctx, "P-256:X25519") == 1;
  if (!ok) {
    ERR_clear_error();
    return Fail("tls: cannot apply the server settings");
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // One TLS 1.3 session ticket per handshake, not OpenSSL's two: a client
  // resumes its next connection with it, and each ticket costs the
  // handshake an encoding and an encryption of the session (about 6 % of
  // the instructions of a full handshake with a P-256 certificate).
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  SSL_CTX_set_cert_cb(ctx, CertCallback, config.get());
  return config;
}

TLSConfig::~TLSConfig() {
  if (ctx_) SSL_CTX_free(ctx_);
}

void TLSConfig::SetCertificateCallback(CertificateCallback cb) {
  callback_.store(cb ? std::make_shared<const CertificateCallback>(std::move(cb)) : nullptr);
}

bool TLSConfig::HasCertificateCallback() const {
  return callback_.load() != nullptr;
}

Result<CertificatePtr> TLSConfig::Select(const HelloInfo& hello) const {
  auto table = Table();
  if (auto cb = callback_.load();
      cb && (!hello.serverName.empty() || table->certificates().empty())) {
    CallbackResult r = (*cb)(hello);
    if (r.error) return Fail(*r.error);
    if (r.cert) return r.cert;
  }
  auto chosen = table->Choose(hello.serverName);
  if (!chosen) return Fail("tls: no certificates configured");
  return chosen;
}

}  // namespace zolt::tls
