#include "http/header.h"

#include <algorithm>

namespace zolt::http {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsCanonical(std::string_view name) {
  bool upper = true;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
    if (upper && c >= 'a' && c <= 'z') return false;
    if (!upper && c >= 'A' && c <= 'Z') return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (IsCanonical(name)) return std::string(name);
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Header::Entry* Header::find(std::string_view canonical) {
  for (auto& e : entries_) {
    if (e.name == canonical) return &e;
  }
  return nullptr;
}

const Header::Entry* Header::find(std::string_view canonical) const {
  for (const auto& e : entries_) {
    if (e.name == canonical) return &e;
  }
  return nullptr;
}

std::string Header::Get(std::string_view name) const {
  const auto* v = Values(name);
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  const Entry* e = IsCanonical(name) ? find(name) : find(CanonicalHeaderKey(name));
  return e ? &e->values : nullptr;
}

void Header::Set(std::string_view name, std::string value) {
  std::string key = CanonicalHeaderKey(name);
  if (Entry* e = find(key)) {
    e->values.assign(1, std::move(value));
    return;
  }
  entries_.push_back(Entry{std::move(key), {std::move(value)}});
}

void Header::Add(std::string_view name, std::string value) {
  std::string key = CanonicalHeaderKey(name);
  if (Entry* e = find(key)) {
    e->values.push_back(std::move(value));
    return;
  }
  entries_.push_back(Entry{std::move(key), {std::move(value)}});
}

void Header::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return e.name == key; }),
                 entries_.end());
}

}  // namespace zolt::http
