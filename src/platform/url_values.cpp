/*
 * Keeps each name with its values in a vector and, beyond 16 names, a hash index from name to
 * position. Add and Set look a name up first and append only when it is absent, which keeps names
 * unique. The index holds positions rather than pointers, so it stays right when the vector grows.
 * ParseQuery fills the lists through Add, and Encode writes them back in sorted order.
 */
#include "platform/url_values.h"

#include <algorithm>

#include "platform/query_escape.h"

namespace zolt::platform {

// Self is const or not as the caller's object is, so one body serves both readers and writers. The
// returned pointer may dangle after the next append, which can move the entries.
template <class Self>
auto* URLValues::find(Self& self, std::string_view name) {
  using EntryPtr = decltype(self.entries_.data());
  // This bound must match the one in append: up to it the index is empty and would report every
  // name as absent.
  if (self.entries_.size() <= kUnindexed) {
    for (auto& e : self.entries_)
      if (e.first == name) return &e;
    return EntryPtr(nullptr);
  }
  auto it = self.index_.find(name);
  return it == self.index_.end() ? EntryPtr(nullptr) : &self.entries_[it->second];
}

void URLValues::append(std::string name, std::vector<std::string> values) {
  // Room for a typical query or form at once, so that the entries are not
  // moved as the first few names come.
  if (entries_.empty()) entries_.reserve(kUnindexed / 2);
  entries_.emplace_back(std::move(name), std::move(values));
  if (entries_.size() > kUnindexed) {
    // Past a few names every name is indexed, the earlier ones at once.
    if (index_.empty()) {
      // The 17th name triggers this: the loop indexes positions 0 to 15, and the line after it
      // adds position 16.
      for (size_t i = 0; i + 1 < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    }
    index_.emplace(entries_.back().first, entries_.size() - 1);
  }
}

void URLValues::Add(std::string name, std::string value) {
  if (Entry* e = find(*this, name)) {
    e->second.push_back(std::move(value));
    return;
  }
  std::vector<std::string> values;
  values.push_back(std::move(value));
  append(std::move(name), std::move(values));
}

void URLValues::Set(std::string name, std::vector<std::string> values) {
  if (Entry* e = find(*this, name)) {
    e->second = std::move(values);
    return;
  }
  append(std::move(name), std::move(values));
}

const std::vector<std::string>* URLValues::Values(std::string_view name) const {
  const Entry* e = find(*this, name);
  return e ? &e->second : nullptr;
}

std::string URLValues::Get(std::string_view name) const {
  const auto* v = Values(name);
  // Set can store an empty list, so a name that is present may still have no first value.
  return v && !v->empty() ? v->front() : std::string();
}

std::string URLValues::Encode() const {
  // Sorting pointers leaves the entries in their order of appearance and copies no text.
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& e : entries_) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(),
            [](const Entry* a, const Entry* b) { return a->first < b->first; });
  // Counts the unescaped sizes plus "=" and "&" for each pair; escapes can still make out grow
  // beyond it.
  size_t raw = 0;
  for (const Entry* e : sorted)
    for (const auto& v : e->second) raw += e->first.size() + v.size() + 2;
  std::string out;
  out.reserve(raw);
  for (const Entry* e : sorted) {
    for (const auto& v : e->second) {
      // Even an empty name with an empty value writes "=", so out is empty only before the first
      // pair.
      if (!out.empty()) out.push_back('&');
      AppendQueryEscaped(out, e->first);
      out.push_back('=');
      AppendQueryEscaped(out, v);
    }
  }
  return out;
}

URLValues ParseQuery(std::string_view query, std::optional<Error>* firstError) {
  URLValues values;
  auto remember = [&](const Error& e) {
    if (firstError && !*firstError) *firstError = e;
  };
  while (!query.empty()) {
    size_t sep = 0;
    while (sep < query.size() && query[sep] != '&' && query[sep] != ';') ++sep;
    const std::string_view pair = query.substr(0, sep);
    // The last pair has no separator behind it; without the minimum, the prefix would exceed the
    // view.
    query.remove_prefix(std::min(sep + 1, query.size()));
    if (pair.empty()) continue;
    // Without "=" the value stays empty: "a" means "a" with "", while "a=b=c" gives "a" the value
    // "b=c".
    std::string_view rawName = pair, rawValue;
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      rawName = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    auto name = QueryUnescape(rawName);
    if (!name) {
      remember(name.error());
      continue;
    }
    auto value = QueryUnescape(rawValue);
    if (!value) {
      remember(value.error());
      continue;
    }
    values.Add(std::move(*name), std::move(*value));
  }
  return values;
}

}  // namespace zolt::platform
