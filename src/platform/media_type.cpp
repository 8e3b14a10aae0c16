/*
 * Parses a media type header value into a lower-case type and a map of parameters. The helpers
 * consume text from the front of a view, so the main loop always works on what remains. Plain
 * parameters are stored directly, while names containing "*" are collected by name and index, then
 * joined and decoded once the whole value has been read. Malformed syntax fails the parse, but a
 * split or encoded parameter that cannot be put together is left out and the rest is kept.
 */
#include "platform/media_type.h"

#include <vector>

#include "platform/strings.h"

namespace zolt::platform {

namespace {

bool IsTokenChar(unsigned char c) {
  // Shuts out controls, space, DEL and non-ASCII bytes. "*", "'" and "%" do count as token
  // characters, which lets names like "title*0*" and unquoted encoded values be read as single
  // tokens.
  if (c <= ' ' || c >= 0x7F) return false;
  static const std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

std::string_view ConsumeToken(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  std::string_view tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

// A token or a quoted string; false when neither is there.
bool ConsumeValue(std::string_view& s, std::string& out) {
  if (s.empty()) return false;
  if (s[0] != '"') {
    std::string_view tok = ConsumeToken(s);
    if (tok.empty()) return false;
    out.assign(tok);
    return true;
  }
  out.clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size()) {
      out += s[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out += c;
  }
  return false;  // unterminated
}

bool PercentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the percent sign: "%41" gives "A", while "%4" fails.
    if (i + 2 >= s.size()) return false;
    int hi = HexValue(static_cast<unsigned char>(s[i + 1]));
    int lo = HexValue(static_cast<unsigned char>(s[i + 2]));
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// charset'language'encoded
bool DecodeExtended(std::string_view v, std::string& out) {
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return false;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return false;
  std::string charset = ToLowerASCII(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  return PercentDecode(v.substr(b + 1), out);
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  MediaType mt;
  std::string_view s = value;
  size_t semi = s.find(';');
  std::string_view base = TrimSpace(s.substr(0, semi == std::string_view::npos ? s.size() : semi));
  {
    std::string_view b = base;
    std::string_view major = ConsumeToken(b);
    if (major.empty()) return Fail("mime: no media type");
    std::string t(major);
    // A single token without a slash, such as "attachment", is accepted as the type.
    if (!b.empty()) {
      if (b[0] != '/') return Fail("mime: expected slash after first token");
      b.remove_prefix(1);
      std::string_view minor = ConsumeToken(b);
      if (minor.empty()) return Fail("mime: expected token after slash");
      if (!b.empty()) return Fail("mime: unexpected content after media subtype");
      t += "/";
      t.append(minor);
    }
    mt.type = ToLowerASCII(t);
  }
  if (semi == std::string_view::npos) return mt;
  // Leaves the semicolon in place, because each turn of the loop expects to start at one.
  s.remove_prefix(semi);

  // Raw parameters first; extended and continued ones are joined afterwards.
  std::map<std::string, std::string> simple;
  std::map<std::string, std::map<int, std::pair<bool, std::string>>> pieces;
  while (true) {
    s = TrimSpace(s);
    if (s.empty()) break;
    if (s[0] != ';') return Fail("mime: invalid media parameter");
    s.remove_prefix(1);
    s = TrimSpace(s);
    if (s.empty()) break;  // a trailing semicolon is tolerated
    std::string key = ToLowerASCII(ConsumeToken(s));
    // The name must be followed directly by "=", so "charset =utf-8" fails.
    if (key.empty() || s.empty() || s[0] != '=') return Fail("mime: invalid media parameter");
    s.remove_prefix(1);
    std::string val;
    if (!ConsumeValue(s, val)) return Fail("mime: invalid media parameter");

    size_t star = key.find('*');
    if (star == std::string::npos) {
      if (simple.count(key)) return Fail("mime: duplicate parameter name");
      simple[key] = val;
      continue;
    }
    std::string name = key.substr(0, star);
    std::string rest = key.substr(star + 1);
    // "name*" is one extended value; "name*N" a plain continuation and
    // "name*N*" an extended one.
    bool encoded = rest.empty() || rest.back() == '*';
    // For "title*1*", rest goes from "1*" to "1", giving index 1, encoded. For "title*" it is
    // empty and index stays 0, so it collides with "title*0" as a duplicate.
    if (!rest.empty() && rest.back() == '*') rest.pop_back();
    int index = 0;
    if (!rest.empty()) {
      for (char c : rest)
        if (c < '0' || c > '9') return Fail("mime: invalid media parameter");
      // Four digits at most keep stoi in range.
      if (rest.size() > 4) return Fail("mime: invalid media parameter");
      index = std::stoi(rest);
    } else if (key.back() != '*' || key.size() != star + 1) {
      return Fail("mime: invalid media parameter");
    }
    auto& slot = pieces[name];
    if (slot.count(index)) return Fail("mime: duplicate parameter name");
    slot[index] = {encoded, val};
  }

  mt.params = simple;
  for (auto& [name, parts] : pieces) {
    std::string joined;
    bool ok = true;
    int expect = 0;
    // The map yields pieces by number, whatever order they came in: title*1=cd and title*0=ab join
    // to "abcd". A gap, or a start other than 0, discards the parameter.
    for (auto& [idx, part] : parts) {
      if (idx != expect++) {
        ok = false;
        break;
      }
      if (part.first) {
        std::string decoded;
        // Only piece 0 carries the charset and language prefix; later encoded pieces are bare
        // percent-encoded text.
        bool decodedOK = idx == 0 ? DecodeExtended(part.second, decoded)
                                  : PercentDecode(part.second, decoded);
        if (!decodedOK) {
          ok = false;
          break;
        }
        joined += decoded;
      } else {
        joined += part.second;
      }
    }
    // A joined value replaces a plain parameter of the same name; if joining failed, the plain one
    // remains.
    if (ok) mt.params[name] = joined;
  }
  return mt;
}

}  // namespace zolt::platform
