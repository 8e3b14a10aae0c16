// The certificates a TLS listener can present, with their index by host
// name. A table is immutable; it is replaced whole, together with its index.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "tls/certificate.h"

namespace zolt::tls {

class CertTable {
 public:
  CertTable() = default;
  // The index maps each leaf's common name and DNS names, as written, to
  // its certificate; a later certificate replaces an earlier one.
  explicit CertTable(std::vector<CertificatePtr> certs);

  const std::vector<CertificatePtr>& certificates() const { return certs_; }
  // Exact lookup of name in the index, or null.
  CertificatePtr Lookup(const std::string& name) const;
  // The ordinary choice for a server name: none for an empty table; the only
  // certificate of a one-entry table; else the lower-cased name without
  // trailing dots, then with its leftmost labels turned into "*" one by
  // one; else the first certificate.
  CertificatePtr Choose(const std::string& serverName) const;

 private:
  std::vector<CertificatePtr> certs_;
  std::unordered_map<std::string, CertificatePtr> index_;
};

}  // namespace zolt::tls
