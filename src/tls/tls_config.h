// The one TLS server configuration that every TLS front listener shares:
// protocol settings, the certificate table (swapped atomically while
// handshakes go on), and an optional certificate callback.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/snapshot.h"
#include "platform/error.h"
#include "tls/cert_table.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace zolt::tls {

// What a certificate callback learns of a handshake.
struct HelloInfo {
  std::string serverName;  // as sent by the client, "" without SNI
  SSL* ssl = nullptr;      // the connection
  // The connection's addresses ("ip:port"), when the HTTP server made it.
  std::string localAddr;
  std::string remoteAddr;
};

// A callback's answer: a certificate, an error, or neither (then the
// table's ordinary choice applies).
struct CallbackResult {
  CertificatePtr cert;
  std::optional<platform::Error> error;
};

class TLSConfig {
 public:
  using CertificateCallback = std::function<CallbackResult(const HelloInfo&)>;

  // Builds the server context: ALPN "http/1.1" only; TLS 1.2 as the lowest
  // version (1.0 and 1.1 are refused) and TLS 1.3 with its standard suites;
  // the server's order of the listed TLS 1.2 suites; P-256 then X25519;
  // one session ticket per TLS 1.3 handshake.
  static platform::Result<std::shared_ptr<TLSConfig>> New();
  ~TLSConfig();
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;

  SSL_CTX* native() const { return ctx_; }

  std::shared_ptr<const CertTable> Table() const { return table_.load(); }
  void SetTable(std::shared_ptr<const CertTable> table) { table_.store(std::move(table)); }

  void SetCertificateCallback(CertificateCallback cb);
  bool HasCertificateCallback() const;

  // The certificate for a handshake: the callback first (when installed and
  // the client sent a name or the table is empty), then the table's choice.
  platform::Result<CertificatePtr> Select(const HelloInfo& hello) const;

 private:
  TLSConfig() = default;
  SSL_CTX* ctx_ = nullptr;
  platform::Snapshot<const CertTable> table_{std::make_shared<const CertTable>()};
  platform::Snapshot<const CertificateCallback> callback_;
};

// The TLS 1.2 cipher suites offered, in the server's order of preference.
extern const char* const kCipherList;

}  // namespace zolt::tls
