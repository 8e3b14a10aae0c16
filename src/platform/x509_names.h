// The names a certificate or a signing request is issued for.
#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zolt::platform {

// The DNS names among names, in order; the other kinds are passed over.
std::vector<std::string> DNSNames(const GENERAL_NAMES* names);

// The DNS names of x's subject alternative names, in order.
std::vector<std::string> CertDNSNames(X509* x);

// The first common name of x's subject, as stored; empty when it has none.
std::string CertCommonName(X509* x);

}  // namespace zolt::platform
