/*
 * Copies DNS names and the common name out of OpenSSL structures into strings that do not depend
 * on the certificate's lifetime.
 */
#include "platform/x509_names.h"

namespace zolt::platform {

namespace {

std::string text(const ASN1_STRING* s) {
  // The explicit length keeps embedded zero bytes instead of ending the name there.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace

std::vector<std::string> DNSNames(const GENERAL_NAMES* names) {
  std::vector<std::string> out;
  // A null list yields no names.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) out.push_back(text(n->d.dNSName));
  }
  return out;
}

std::vector<std::string> CertDNSNames(X509* x) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  std::vector<std::string> out = DNSNames(names);
  // X509_get_ext_d2i hands over a newly allocated list, so it is freed here once the names are
  // copied.
  GENERAL_NAMES_free(names);
  return out;
}

std::string CertCommonName(X509* x) {
  X509_NAME* subject = X509_get_subject_name(x);
  // Starting at -1 makes the search include the first entry.
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx < 0) return {};
  return text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx)));
}

}  // namespace zolt::platform
