#include "http/header.h"

#include "platform/header_key.h"
#include "platform/strings.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>

namespace zolt::http {

namespace {

// The entry named name, in whatever case name comes. Stored names are
// their own canonical form, so a name equal byte for byte is the entry's;
// only a name differing in case needs its canonical form, made at most once.
template <class Entries>
auto* FindEntry(Entries& entries, std::string_view name) {
  enum { kUnknown, kCanonical, kKeyed } form = kUnknown;
  std::string key;
  for (auto& e : entries) {
    if (e.name.size() != name.size()) continue;
    if (std::string_view(e.name) == name) return &e;
    if (!platform::EqualFoldASCII(e.name, name)) continue;
    if (form == kUnknown) {
      form = platform::IsCanonicalHeaderKey(name) ? kCanonical : kKeyed;
      if (form == kKeyed) key = CanonicalHeaderKey(name);
    }
    if (form == kKeyed && e.name == key) return &e;
  }
  return static_cast<decltype(&entries.front())>(nullptr);
}

}  // namespace

Header::Entry* Header::find(std::string_view name) {
  return mayHave(name) ? FindEntry(entries_, name) : nullptr;
}

const Header::Entry* Header::find(std::string_view name) const {
  return mayHave(name) ? FindEntry(entries_, name) : nullptr;
}

void Header::append(std::string_view name, std::string value) {
  if (platform::IsCanonicalHeaderKey(name)) {
    appendCanonical(name, std::move(value));
    return;
  }
  if (entries_.empty()) entries_.reserve(kTypicalEntries);
  // Built in place: each string is moved once.
  Entry& e = entries_.emplace_back();
  e.name = CanonicalHeaderKey(name);
  names_ |= NameBit(e.name);
  e.values.push_back(std::move(value));
}

const std::string& Header::Get(std::string_view name) const {
  static const std::string kNone;
  const auto* v = Values(name);
  return v && !v->empty() ? v->front() : kNone;
}

const HeaderValues* Header::Values(std::string_view name) const {
  const Entry* e = find(name);
  return e ? &e->values : nullptr;
}

void Header::Set(std::string_view name, std::string value) {
  if (Entry* e = find(name)) {
    e->values.assign(std::move(value));
    return;
  }
  append(name, std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  if (Entry* e = find(name)) {
    e->values.push_back(std::move(value));
    return;
  }
  append(name, std::move(value));
}

// Every stored name is canonical or holds a byte outside the token set,
// which no difference in case can turn into a canonical one: an entry of a
// canonical name in any case is byte for byte that name.
Header::Entry* Header::findCanonical(std::string_view canonicalName) {
  assert(platform::IsCanonicalHeaderKey(canonicalName));
  if (!mayHave(canonicalName)) return nullptr;
  for (auto& e : entries_)
    if (std::string_view(e.name) == canonicalName) return &e;
  return nullptr;
}

void Header::appendCanonical(std::string_view canonicalName, std::string value) {
  if (entries_.empty()) entries_.reserve(kTypicalEntries);
  entries_.emplace_back(canonicalName, std::move(value));
  names_ |= NameBit(canonicalName);
}

void Header::AddCanonical(std::string_view canonicalName, std::string value) {
  if (Entry* e = findCanonical(canonicalName)) {
    e->values.push_back(std::move(value));
    return;
  }
  appendCanonical(canonicalName, std::move(value));
}

void Header::SetCanonical(std::string_view canonicalName, std::string value) {
  if (Entry* e = findCanonical(canonicalName)) {
    e->values.assign(std::move(value));
    return;
  }
  appendCanonical(canonicalName, std::move(value));
}

void Header::SetIfEmptyCanonical(std::string_view canonicalName, std::string_view value) {
  Entry* e = findCanonical(canonicalName);
  if (!e) {
    appendCanonical(canonicalName, std::string(value));
  } else if (e->values.empty() || e->values.front().empty()) {
    e->values.assign(std::string(value));
  }
}

void Header::SetIfEmpty(std::string_view name, std::string_view value) {
  Entry* e = find(name);
  if (!e) {
    append(name, std::string(value));
  } else if (e->values.empty() || e->values.front().empty()) {
    e->values.assign(std::string(value));
  }
}

void Header::Del(std::string_view name) {
  // Names are unique: Set and Add append only a name not yet present.
  if (const Entry* e = find(name)) entries_.erase(entries_.begin() + (e - entries_.data()));
}

}  // namespace zolt::http
