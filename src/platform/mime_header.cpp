/*
 * Keeps part headers under canonical keys: each method passes the caller's key through
 * CanonicalHeaderKey before touching entries_, so reads and writes agree on one spelling.
 */
#include "platform/mime_header.h"

namespace zolt::platform {

std::string MIMEHeader::Get(std::string_view key) const {
  const auto* v = Values(key);
  return v && !v->empty() ? v->front() : std::string();
}

// Null when the key is absent; the pointer refers into entries_, so a later Add or Del can
// invalidate it.
const std::vector<std::string>* MIMEHeader::Values(std::string_view key) const {
  return entries_.get(CanonicalHeaderKey(key));
}

void MIMEHeader::Set(std::string_view key, std::string value) {
  entries_.set(CanonicalHeaderKey(key), {std::move(value)});
}

void MIMEHeader::Add(std::string_view key, std::string value) {
  entries_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void MIMEHeader::Del(std::string_view key) { entries_.erase(CanonicalHeaderKey(key)); }

}  // namespace zolt::platform
