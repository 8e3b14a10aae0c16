/*
 * Reads JSON text into a tree of values and writes it back out. The parser is a recursive descent
 * over one view with a single cursor: parseValue picks a routine by the first character, and
 * objects and arrays call it again one level deeper. Errors travel up as results that name the
 * byte offset. The accessors never fail; on a kind mismatch they return shared empty values, which
 * lets lookups be chained without checks. Dumping walks the same tree and appends to one string.
 */
#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zolt::platform {

namespace {

// The accessors return references, so their fallbacks need storage that outlives the call.
const std::string kEmptyString;
const Json::Array kEmptyArray;
const Json::Object kEmptyObject;

// Holds a view, so the text must outlive the parser. pos_ never exceeds s_.size(), which the
// substr calls depend on.
class Parser {
 public:
  Parser(std::string_view text, size_t maxDepth) : s_(text), maxDepth_(maxDepth) {}

  Result<Json> parseDocument() {
    auto v = parseValue(0);
    if (!v) return v;
    skipSpace();
    // Catches leftovers such as the "x" in "truex", since literal does not look at what follows
    // the word.
    if (pos_ != s_.size()) return fail("unexpected text after the value");
    return v;
  }

 private:
  tl::unexpected<Error> fail(std::string_view what) const {
    return Fail("json: " + std::string(what) + " at offset " + std::to_string(pos_));
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Result<Json> parseValue(size_t depth) {
    // The outermost value has depth 0. With maxDepth 1, "[[]]" passes, but "[[1]]" fails because
    // the 1 is at depth 2.
    if (depth > maxDepth_) return fail("nesting too deep");
    skipSpace();
    if (pos_ >= s_.size()) return fail("unexpected end of input");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return parseObject(depth);
      case '[':
        return parseArray(depth);
      case '"': {
        auto str = parseString();
        if (!str) return Fail(str.error());
        return Json(std::move(*str));
      }
      case 't':
        if (literal("true")) return Json(true);
        break;
      case 'f':
        if (literal("false")) return Json(false);
        break;
      case 'n':
        if (literal("null")) return Json();
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parseNumber();
    }
    return fail("unexpected character");
  }

  Result<Json> parseObject(size_t depth) {
    ++pos_;
    Json::Object members;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Json(std::move(members));
    }
    for (;;) {
      skipSpace();
      // Also reached after a comma, so a trailing comma as in {"a":1,} is an error.
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
      auto key = parseString();
      if (!key) return Fail(key.error());
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      auto value = parseValue(depth + 1);
      if (!value) return value;
      // Repeated names are all kept, in order; find returns the first.
      members.emplace_back(std::move(*key), std::move(*value));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return Json(std::move(members));
      }
      return fail("expected ',' or '}'");
    }
  }

  Result<Json> parseArray(size_t depth) {
    ++pos_;
    Json::Array items;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Json(std::move(items));
    }
    for (;;) {
      // After a comma a value is required: in "[1,]" the "]" fails as an unexpected character.
      auto value = parseValue(depth + 1);
      if (!value) return value;
      items.push_back(std::move(*value));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return Json(std::move(items));
      }
      return fail("expected ',' or ']'");
    }
  }

  // Four hex digits after "\u".
  bool hex4(uint32_t& out) {
    if (s_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Picks one to four bytes by the size of cp. For 0xE9 the lead byte is 0xC0 | 3 = 0xC3 and the
  // next is 0x80 | 0x29 = 0xA9. Callers never pass a surrogate.
  static void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  Result<std::string> parseString() {
    // Steps over the opening quote, which the caller has already seen.
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return out;
      // The cast matters where char is signed: bytes of UTF-8 sequences would otherwise be
      // negative and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return fail("bad \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate");
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("lone surrogate");
          }
          appendUTF8(out, cp);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }

  // Checks the JSON grammar by hand before converting, because strtod also accepts forms that JSON
  // forbids, such as hexadecimal and "inf".
  Result<Json> parseNumber() {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    size_t intStart = pos_;
    size_t n = digits();
    if (n == 0) return fail("bad number");
    // intStart lies after any minus sign, so "-01" is refused like "01", while "0" and "0.5" pass.
    if (n > 1 && s_[intStart] == '0') return fail("leading zero in number");
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return fail("bad fraction");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return fail("bad exponent");
    }
    // strtod needs a terminated string; numbers are short.
    std::string text(s_.substr(start, pos_ - start));
    double d = std::strtod(text.c_str(), nullptr);
    // A value such as 1e999 converts to infinity and is refused; one too small, such as 1e-999,
    // becomes 0 and passes.
    if (!std::isfinite(d)) return fail("number out of range");
    return Json(d);
  }

  std::string_view s_;
  size_t maxDepth_;
  size_t pos_ = 0;
};

}  // namespace

bool Json::boolean() const {
  const bool* b = std::get_if<bool>(&v_);
  return b && *b;
}

double Json::number() const {
  const double* d = std::get_if<double>(&v_);
  return d ? *d : 0;
}

const std::string& Json::str() const {
  const std::string* s = std::get_if<std::string>(&v_);
  return s ? *s : kEmptyString;
}

const Json::Array& Json::items() const {
  const Array* a = std::get_if<Array>(&v_);
  return a ? *a : kEmptyArray;
}

const Json::Object& Json::members() const {
  const Object* o = std::get_if<Object>(&v_);
  return o ? *o : kEmptyObject;
}

// A linear scan. The pointer refers into this value, so it is valid only while the value lives and
// its members stay unchanged.
const Json* Json::find(std::string_view key) const {
  for (const auto& [k, v] : members()) {
    if (k == key) return &v;
  }
  return nullptr;
}

const std::string& Json::get(std::string_view key) const {
  const Json* v = find(key);
  return v ? v->str() : kEmptyString;
}

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

void Json::dumpTo(std::string& out) const {
  if (isNull()) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&v_)) {
    out += *b ? "true" : "false";
  } else if (const double* d = std::get_if<double>(&v_)) {
    // Integers (the usual case: statuses, counts) print without a fraction.
    if (std::trunc(*d) == *d && std::fabs(*d) < 9007199254740992.0) {
      out += std::to_string(static_cast<int64_t>(*d));
    } else {
      char buf[32];
      // Writes the shortest text that reads back as the same double, so 0.1 stays "0.1"; such text
      // fits in 32 bytes.
      auto r = std::to_chars(buf, buf + sizeof buf, *d);
      out.append(buf, r.ptr);
    }
  } else if (const std::string* s = std::get_if<std::string>(&v_)) {
    out += JsonQuote(*s);
  } else if (const Array* a = std::get_if<Array>(&v_)) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ',';
      (*a)[i].dumpTo(out);
    }
    out += ']';
  } else if (const Object* o = std::get_if<Object>(&v_)) {
    out += '{';
    for (size_t i = 0; i < o->size(); ++i) {
      if (i > 0) out += ',';
      out += JsonQuote((*o)[i].first);
      out += ':';
      (*o)[i].second.dumpTo(out);
    }
    out += '}';
  }
}

std::string Json::dump() const {
  std::string out;
  dumpTo(out);
  return out;
}

Result<Json> ParseJson(std::string_view text, size_t maxDepth) {
  return Parser(text, maxDepth).parseDocument();
}

}  // namespace zolt::platform
