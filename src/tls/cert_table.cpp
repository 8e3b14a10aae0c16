/*
 * Indexes a listener's certificates by the names in their leaves and picks one for each server
 * name. The constructor fills the index once, and Choose tries it from the exact name to ever
 * wider wildcards. Names that match nothing still get the first certificate, so the order of the
 * input matters.
 */
#include "tls/cert_table.h"

#include "platform/strings.h"

namespace zolt::tls {

CertTable::CertTable(std::vector<CertificatePtr> certs) : certs_(std::move(certs)) {
  for (const auto& c : certs_) {
    if (!c || !c->leaf()) continue;
    std::string cn = LeafCommonName(*c);
    if (!cn.empty()) index_[cn] = c;
    for (const auto& name : LeafDNSNames(*c)) index_[name] = c;
  }
}

CertificatePtr CertTable::Lookup(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : it->second;
}

CertificatePtr CertTable::Choose(const std::string& serverName) const {
  if (certs_.empty()) return nullptr;
  if (certs_.size() == 1) return certs_.front();
  std::string name = platform::ToLowerASCII(serverName);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (auto c = Lookup(name)) return c;
  // The leftmost labels turn into "*" one by one: *.b.c, *.*.c, *.*.*
  std::string stars;
  size_t rest = 0;
  for (;;) {
    size_t dot = name.find('.', rest);
    stars += stars.empty() ? "*" : ".*";
    std::string candidate = stars;
    // The append starts at the dot itself: for a.b.c the first pass has dot 1 and gives "*" plus
    // ".b.c".
    if (dot != std::string::npos) candidate.append(name, dot, std::string::npos);
    if (auto c = Lookup(candidate)) return c;
    if (dot == std::string::npos) break;
    rest = dot + 1;
  }
  return certs_.front();
}

}  // namespace zolt::tls
