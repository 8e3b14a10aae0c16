#include "platform/mime_header.h"

namespace zolt::platform {

namespace {

bool ValidHeaderKeyByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  static const std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool ValidHeaderKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!ValidHeaderKeyByte(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string CanonicalHeaderKey(std::string_view key) {
  for (char c : key)
    if (!ValidHeaderKeyByte(static_cast<unsigned char>(c))) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string MIMEHeader::Get(std::string_view key) const {
  const auto* v = Values(key);
  return v && !v->empty() ? v->front() : std::string();
}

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
