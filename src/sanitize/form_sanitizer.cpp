#include "sanitize/form_sanitizer.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>

#include "platform/query_escape.h"
#include "platform/strings.h"
#include "platform/unicode_case.h"
#include "platform/utf8.h"
#include "sanitize/html_sanitizer.h"

namespace zolt {

namespace {

struct RuleDef {
  const char* expression;
  std::vector<std::string_view> entries;  // "name" or "name:maximum length"
};

// Each expression is one character class; what it matches is removed.
const std::array<RuleDef, 10> kRules = {{
    {R"([^A-Za-z0-9-_@."~:&|;\]\[\}\{\)\(])", {"wp-settings", "wp-settings-1"}},
    {R"([^A-Za-z0-9-_@."~])",
     {"username:100", "un:100",       "id:100",        "fb:100",     "uname:100",
      "nombre:100",   "email:100",    "mail:100",      "hello:100",  "login:100",
      "luser:100",    "loggedas:100", "phpsessid:100", "sessid:100", "sess:100",
      "ses:100",      "session:100",  "token:100",     "imap:100",   "pop:100",
      "hash:256",     "passhash:256", "salt:256",      "nonce:256",  "date:20"}},
    {R"([^\p{L} _-])",
     {"nombre:50", "firstname:50", "lastname:50", "surname:50", "middlename:50", "givenname:50",
      "middleinitial:50", "language:12", "lang:12", "company:75", "submit:50", "go:50"}},
    {R"([^\p{L} !-_.])", {"title:100", "label:100", "item:100"}},
    {R"(["'])", {"password", "pwd", "pass", "passw", "passwd", "secret"}},
    {R"([^0-9.:a-zA-z/])", {"ipv:45", "ip:45", "ipaddres:45", "ipvaddres:45"}},
    {R"([^A-Za-z0-9-_,.])",
     {"zip:12", "zipcode:12", "postalcode:12", "rememberme:1", "remember:1", "rme:1", "agree:1",
      "is_admin:1", "logged:1", "is_auth:1", "captcha:30", "captch:30", "amo:10", "amount:10",
      "keyword:100", "allow:10", "age:3"}},
    {R"([^0-9- _])",
     {"phone:40", "mobile:40", "fax:40", "tel:40", "credit:19", "creditcard:19", "ccard:19"}},
    {R"([^0-9A-Za-z_-])",
     {"id", "userid", "adminid", "clientid", "rowid", "columnid", "aid", "bid", "cid", "did", "zid",
      "shopid", "categoryid", "admin:5", "is_admin:5"}},
    {R"([^A-Za-z0-9#.,_-])", {"color:20"}},
}};
constexpr size_t kSecretRule = 4;

// Rules are visited from the last to the first, so that of the two rules
// that list a name, the one written for it wins: "id" gets the identifier
// rule (letters, digits, "_" and "-", no length), not the account-name rule
// with 100 bytes, and "nombre" gets the personal-name rule (letters and
// blanks, 50 bytes), not the account-name rule, which would strip accents.
// An exact entry in any rule wins over a prefix or suffix match in another.
constexpr std::array<size_t, 10> kVisitOrder = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

const std::array<std::unique_ptr<const re2::RE2>, 10>& Compiled() {
  static const auto* compiled = [] {
    auto* c = new std::array<std::unique_ptr<const re2::RE2>, 10>();
    for (size_t i = 0; i < kRules.size(); ++i)
      (*c)[i] = std::make_unique<const re2::RE2>(kRules[i].expression, re2::RE2::Quiet);
    return c;
  }();
  return *compiled;
}

// Which ASCII bytes each rule's class matches, as the expression itself
// tells: an ASCII value is cleaned by a table instead of a search.
using ASCIIClass = std::array<bool, 128>;
const std::array<ASCIIClass, 10>& ASCIIClasses() {
  static const auto* classes = [] {
    auto* t = new std::array<ASCIIClass, 10>();
    for (size_t i = 0; i < kRules.size(); ++i) {
      for (int c = 0; c < 128; ++c) {
        const char byte = static_cast<char>(c);
        (*t)[i][c] = re2::RE2::FullMatch(re2::StringPiece(&byte, 1), *Compiled()[i]);
      }
    }
    return t;
  }();
  return *classes;
}

FormSanitizer::Rule RuleOf(size_t i, int64_t maxLength) {
  return {kRules[i].expression, maxLength, Compiled()[i].get(), &ASCIIClasses()[i]};
}

// Removes what the rule's class matches from v.
void RemoveClass(const FormSanitizer::Rule& rule, std::string& v) {
  if (platform::IsASCII(v)) {
    const ASCIIClass& removed = *rule.asciiClass;
    std::erase_if(v, [&removed](char c) { return removed[static_cast<unsigned char>(c)]; });
  } else {
    re2::RE2::GlobalReplace(&v, *rule.compiled, "");
  }
}

// The rule of a field name as sent. Field names repeat from request to
// request, so each thread keeps the rules of the names it has met, up to a
// bound past which it starts over.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
constexpr size_t kRememberedNames = 512;

FormSanitizer::Rule RuleOfName(std::string_view name) {
  thread_local std::unordered_map<std::string, FormSanitizer::Rule, NameHash, std::equal_to<>> met;
  if (auto it = met.find(name); it != met.end()) return it->second;
  const FormSanitizer::Rule rule =
      FormSanitizer::PatternByField(FormSanitizer::CleanParamName(name));
  if (met.size() >= kRememberedNames) met.clear();
  met.emplace(name, rule);
  return rule;
}

// The entry "name" or "name:length" for exactly this name.
bool ExactEntry(std::string_view entry, std::string_view name, int64_t* maxLength) {
  if (entry == name) {
    *maxLength = 0;
    return true;
  }
  if (entry.size() <= name.size() || entry.substr(0, name.size()) != name ||
      entry[name.size()] != ':')
    return false;
  const std::string_view number = entry.substr(name.size() + 1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  *maxLength = ec == std::errc() && end == number.data() + number.size() ? n : 0;
  return true;
}

// A longer name that begins or ends with a longer entry: "newpassword".
bool AffixEntry(std::string_view entry, std::string_view name) {
  return name.size() > 5 && entry.size() > 5 && (name.starts_with(entry) || name.ends_with(entry));
}

// Whether a1 and a2 joined read the same as b1 and b2 joined.
bool SameJoined(std::string_view a1, std::string_view a2, std::string_view b1,
                std::string_view b2) {
  if (a1.size() + a2.size() != b1.size() + b2.size()) return false;
  if (a1.size() > b1.size()) return SameJoined(b1, b2, a1, a2);
  // a1 begins b1; a2 is the rest of b1, then b2.
  const size_t rest = b1.size() - a1.size();
  return b1.starts_with(a1) && a2.substr(0, rest) == b1.substr(a1.size()) && a2.substr(rest) == b2;
}

// The longest prefix of s of at most n bytes that does not split a character.
std::string_view CutToBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = 0;
  while (end < n) {
    size_t width;
    platform::DecodeRune(s, end, &width);
    if (end + width > n) break;
    end += width;
  }
  return s.substr(0, end);
}

// Every name that some entry matches exactly, with the rule and length of
// the first such entry in visiting order: the same answer as trying the
// entries one by one, without walking the table for every field.
const std::unordered_map<std::string_view, std::pair<size_t, int64_t>>& ExactIndex() {
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, std::pair<size_t, int64_t>>();
    for (size_t i : kVisitOrder) {
      for (std::string_view entry : kRules[i].entries) {
        // An entry "a:b:7" answers the names "a:b:7", "a:b" and "a".
        m->emplace(entry, std::make_pair(i, int64_t{0}));
        for (size_t colon = entry.find(':'); colon != std::string_view::npos;
             colon = entry.find(':', colon + 1)) {
          int64_t maxLength = 0;
          ExactEntry(entry, entry.substr(0, colon), &maxLength);
          m->emplace(entry.substr(0, colon), std::make_pair(i, maxLength));
        }
      }
    }
    return m;
  }();
  return *index;
}

// The entries that AffixEntry can accept, in visiting order with their rule:
// those longer than 5 bytes. A name of letters only (as cleaned names are)
// can only begin or end with an entry of letters only, so those are listed
// apart.
struct AffixCandidates {
  std::vector<std::pair<std::string_view, size_t>> any;
  std::vector<std::pair<std::string_view, size_t>> letters;
};

const AffixCandidates& Affixes() {
  static const auto* affixes = [] {
    auto* a = new AffixCandidates();
    for (size_t i : kVisitOrder) {
      for (std::string_view entry : kRules[i].entries) {
        if (entry.size() <= 5) continue;
        a->any.emplace_back(entry, i);
        if (std::all_of(entry.begin(), entry.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
          a->letters.emplace_back(entry, i);
      }
    }
    return a;
  }();
  return *affixes;
}

}  // namespace

std::string FormSanitizer::CleanParamName(std::string_view name) {
  std::string out;
  for (char c : platform::ToLower(name))
    if (c >= 'a' && c <= 'z') out.push_back(c);
  return out;
}

FormSanitizer::Rule FormSanitizer::PatternByField(std::string_view name) {
  const std::string lower = platform::ToLower(name);
  const auto& exact = ExactIndex();
  if (auto it = exact.find(lower); it != exact.end())
    return RuleOf(it->second.first, it->second.second);
  if (lower.size() <= 5) return {};  // too short for a prefix or suffix match
  const bool letters =
      std::all_of(lower.begin(), lower.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  for (const auto& [entry, i] : letters ? Affixes().letters : Affixes().any)
    if (AffixEntry(entry, lower)) return RuleOf(i, 0);
  return {};
}

bool FormSanitizer::IsSecretField(std::string_view name) {
  const std::string cleaned = CleanParamName(name);
  int64_t unused = 0;
  for (std::string_view entry : kRules[kSecretRule].entries)
    if (ExactEntry(entry, cleaned, &unused) || AffixEntry(entry, cleaned)) return true;
  return false;
}

FormSanitizer::Sanitized FormSanitizer::SanitizeOne(std::string_view name,
                                                    std::string_view value) const {
  if (name == "id") return {std::string(name), std::string(value), false};

  const Rule rule = RuleOfName(name);
  // The length is counted in bytes, but a character is never cut in two:
  // half a character would come out of the HTML sanitizer as U+FFFD.
  std::string v(rule.MaxLength > 0 ? CutToBytes(value, static_cast<size_t>(rule.MaxLength))
                                   : value);
  if (rule.compiled) RemoveClass(rule, v);

  Sanitized out;
  out.name = SharedHTMLSanitizer().Sanitize(name);
  // Most values pass the HTML sanitizer as they are: kept without a copy.
  out.value = HTMLSanitizer::KeepsAsItIs(v) ? std::move(v) : SharedHTMLSanitizer().Sanitize(v);
  out.changed = !SameJoined(out.name, out.value, name, value);
  if (out.changed) {
    if (auto decoded = platform::QueryUnescape(out.value)) out.value = std::move(*decoded);
  }
  return out;
}

FormSanitizer::Sanitized FormSanitizer::SanitizePair(std::string_view name,
                                                     std::string_view value) const {
  if (name == "id") return {std::string(name), std::string(value), false};
  auto decoded = platform::QueryUnescape(value);
  return SanitizeOne(name, decoded ? *decoded : std::string());
}

bool FormSanitizer::Changes(std::string_view name, std::string_view value) {
  if (name == "id") return false;
  // Most pairs are told without copies: nothing to unescape, nothing the
  // HTML sanitizer changes, and a rule that neither cuts nor removes.
  if (value.find_first_of("%+") == std::string_view::npos && HTMLSanitizer::KeepsAsItIs(name) &&
      HTMLSanitizer::KeepsAsItIs(value)) {
    const Rule rule = RuleOfName(name);
    const bool cut = rule.MaxLength > 0 && value.size() > static_cast<size_t>(rule.MaxLength);
    // The bytes kept as they are are ASCII, which the rule's table covers.
    const bool removes = rule.compiled && std::any_of(value.begin(), value.end(), [&rule](char c) {
                           return (*rule.asciiClass)[static_cast<unsigned char>(c)];
                         });
    if (!cut && !removes) return false;
  }
  return FormSanitizer().SanitizePair(name, value).changed;
}

void FormSanitizer::Sanitize() {
  std::map<std::string, std::string> sanitized;
  Changed.clear();
  for (const auto& [name, value] : Values) {
    Sanitized s = SanitizePair(name, value);
    if (s.changed) Changed.push_back(s.name);
    sanitized[std::move(s.name)] = std::move(s.value);
  }
  Values = std::move(sanitized);
}

platform::URLValues FormSanitizer::ToURLValues() const {
  platform::URLValues out;
  for (const auto& [name, value] : Values) out.Set(name, {value});
  return out;
}

std::shared_ptr<FormSanitizer> FormSanitizer::MaskedForReport(std::string_view csrfField) const {
  auto copy = std::make_shared<FormSanitizer>();
  copy->Changed = Changed;
  for (const auto& [name, value] : Values)
    copy->Values[name] = name == csrfField || IsSecretField(name) ? "***" : value;
  return copy;
}

std::shared_ptr<FormSanitizer> NewFormSanitizer(FormSanitizer::InputKind input) {
  auto s = std::make_shared<FormSanitizer>();
  if (const auto* m = std::get_if<std::map<std::string, std::string>>(&input)) {
    s->Values = *m;
  } else if (const auto* q = std::get_if<platform::URLValues>(&input)) {
    for (const auto& [name, values] : *q)
      if (!values.empty()) s->Values[name] = values.front();
  } else if (const auto* cookies = std::get_if<std::vector<platform::Cookie>>(&input)) {
    for (const auto& c : *cookies) s->Values[c.Name] = c.Value;
  }
  s->Input = std::move(input);
  s->Sanitize();
  return s;
}

}  // namespace zolt
