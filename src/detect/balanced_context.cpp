#include "detect/balanced_context.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "detect/builtin_samples.h"
#include "detect/helpers.h"

namespace zolt {

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isLetter(unsigned char c) { return isASCIILetterByCharCode(c); }
bool isAlnum(unsigned char c) { return isLetter(c) || isDigit(c); }
bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }
bool isQuote(unsigned char c) { return c == '\'' || c == '"' || c == '`'; }
bool isWordByte(unsigned char c) { return isAlnum(c) || c == '_'; }

unsigned char at(std::string_view t, size_t i) {
  return i < t.size() ? static_cast<unsigned char>(t[i]) : 0;
}

// The position of the last non-blank byte before pos, or npos.
size_t previousNonBlank(std::string_view t, size_t pos) {
  while (pos > 0) {
    --pos;
    if (!isBlank(at(t, pos))) return pos;
  }
  return std::string_view::npos;
}

// The position of the first non-blank byte from pos on (t.size() if none).
size_t nextNonBlank(std::string_view t, size_t pos) {
  while (pos < t.size() && isBlank(at(t, pos))) ++pos;
  return pos;
}

// The length of the command word that s begins with: a letter, then letters
// or digits ("who", "python3", "base64"); 0 when s begins with no letter.
size_t commandWordLength(std::string_view s) {
  if (s.empty() || !isLetter(s[0])) return 0;
  size_t n = 1;
  while (n < s.size() && isAlnum(s[n])) ++n;
  return n;
}

// Whether pos, blanks before it aside, begins a value: the start of the
// text, or the start of a field where the query scan wrote "name_ value".
bool fieldStart(std::string_view t, size_t pos) {
  const size_t p = previousNonBlank(t, pos);
  if (p == std::string_view::npos) return true;
  const unsigned char c = at(t, p);
  if (c == '=') return true;
  return c == '_' && p + 1 < pos && p > 0 && isWordByte(at(t, p - 1));
}

// Whether the bytes before pos (blanks aside) end a command and begin
// another: a separator, a pipe, a substitution or a line break.
bool afterCommandSeparator(std::string_view t, size_t pos) {
  const size_t p = previousNonBlank(t, pos);
  if (p == std::string_view::npos) return false;
  switch (at(t, p)) {
    case ';': case '|': case '&': case '`': case '\n': case '\r': case '{': case '\0':
      return true;
    case '(':
      return p > 0 && at(t, p - 1) == '$';
    default:
      return false;
  }
}

// Whether what follows a command word at pos looks like its argument or
// the rest of a command line: an option, a path, a variable, a redirection
// or a separator. Options and paths need the blank that parts them from
// the word.
bool argumentFollows(std::string_view t, size_t pos) {
  const bool blank = isBlank(at(t, pos)) || (pos > 0 && isBlank(at(t, pos - 1)));
  const size_t p = nextNonBlank(t, pos);
  if (p >= t.size()) return false;
  switch (at(t, p)) {
    case ';': case '|': case '&': case '<': case '>': case '`': case '$': case '\n': case '\0':
      return true;
    case '-':  // "-r", "--all"; not a dash in a sentence ("kill - send a signal")
      return blank && (isAlnum(at(t, p + 1)) || at(t, p + 1) == '-');
    case '/': case '~': case '*':
      return blank;
    case '.': {
      const unsigned char n = at(t, p + 1);
      return blank && (n == '/' || n == '.' || isAlnum(n) || n == 0);
    }
    default:
      return false;
  }
}

bool commandPosition(std::string_view t, size_t word, size_t wordEnd) {
  if (afterCommandSeparator(t, word)) return true;
  return fieldStart(t, word) && argumentFollows(t, wordEnd);
}

// Whether pos ends a value: the end of the text, a control byte, or the
// next "name_ " field of a query scan.
bool fieldEnd(std::string_view t, size_t pos) {
  if (pos >= t.size()) return true;
  const unsigned char c = at(t, pos);
  if (c < 0x20) return true;
  if (!isBlank(c)) return !isAlnum(c);
  size_t p = nextNonBlank(t, pos);
  if (p >= t.size()) return true;
  while (p < t.size() && isWordByte(at(t, p))) ++p;
  return p > pos + 1 && at(t, p - 1) == '_' && (p == t.size() || isBlank(at(t, p)));
}

// Whether pos ends the value: the end of the text or a control byte, or
// blanks before the end or the next "name_ " field of a query scan. Unlike
// fieldEnd, a punctuation mark after pos does not end it.
bool valueEnd(std::string_view t, size_t pos) {
  if (pos >= t.size() || at(t, pos) < 0x20) return true;
  return isBlank(at(t, pos)) && fieldEnd(t, pos);
}

// An option ("--version", "-print0") counts glued to a name before it (a
// file's suffix: "index.php-bak"), or as an argument of a command line: at
// the end of the value, or before more of the command line (another option,
// a path, a separator, a redirection, "2>&1"). An option that words follow
// is a manual page's or a sentence's ("--version output version information
// and exit", "use --version to see it").
bool optionEvidence(std::string_view lit, std::string_view t, size_t start) {
  if (start > 0 && (isWordByte(at(t, start - 1)) || at(t, start - 1) == '.')) return true;
  const size_t end = start + lit.size();
  if (valueEnd(t, end) || argumentFollows(t, end)) return true;
  const size_t p = nextNonBlank(t, end);
  return isDigit(at(t, p)) && at(t, p + 1) == '>';
}

// "-d+" is PHP's option for a setting, in a query that a CGI hands to PHP
// as its command line ("-d+allow_url_include%3d1"): it counts with a setting
// after it, a name and "=" (or "%3d", still encoded), not before another
// option ("-b+-d+--login", a manual page's list of options in a query).
bool phpSettingEvidence(std::string_view lit, std::string_view t, size_t start) {
  size_t p = start + lit.size();
  if (!isLetter(at(t, p))) return false;
  while (isWordByte(at(t, p)) || at(t, p) == '.') ++p;
  return at(t, p) == '=' || t.substr(p).starts_with("%3d");
}

// "--" ends a query when a quote, a digit or ")" stands before it and no
// word or number follows it ("--Shak.", "-- Marvin" are attributions,
// "10 -- 20" a range).
bool sqlComment(std::string_view lit, std::string_view t, size_t start) {
  const size_t dash = start + lit.find("--");
  if (isAlnum(at(t, nextNonBlank(t, dash + 2)))) return false;
  const size_t p = previousNonBlank(t, dash);
  if (p == std::string_view::npos) return false;
  const unsigned char c = at(t, p);
  return isQuote(c) || isDigit(c) || c == ')';
}

// Whether a comparison or the end of a condition starts at pos (blanks
// skipped).
bool comparisonAt(std::string_view t, size_t pos) {
  const size_t p = nextNonBlank(t, pos);
  if (p >= t.size()) return true;
  const unsigned char c = at(t, p);
  if (c == '=' || c == '<' || c == '>' || c == '!' || c == ')' || c == '#' || c == ';' ||
      c == '-' || c == '\0')
    return true;
  return t.substr(p).starts_with("like") || t.substr(p).starts_with("is ") ||
         t.substr(p).starts_with("in(") || t.substr(p).starts_with("in (");
}

// After "' or ": a condition. A number or a quoted text that is compared
// (1=1, 'a'='a), a parenthesis, a variable, or a name that is compared or
// called (sleep(, x=).
bool sqlCondition(std::string_view t, size_t pos) {
  size_t p = nextNonBlank(t, pos);
  const unsigned char c = at(t, p);
  if (c == '(' || c == '@' || c == '!') return true;
  if (isDigit(c)) {
    while (isAlnum(at(t, p)) || at(t, p) == '.') ++p;
    return comparisonAt(t, p);
  }
  if (isQuote(c)) {
    const size_t close = t.find(static_cast<char>(c), p + 1);
    return close == std::string_view::npos ? p + 1 >= t.size() : comparisonAt(t, close + 1);
  }
  if (!isWordByte(c)) return false;
  const size_t nameStart = p;
  while (p < t.size() && isWordByte(at(t, p))) ++p;
  const std::string_view name = t.substr(nameStart, p - nameStart);
  if (name == "true" || name == "false" || name == "null" || name == "not" || name == "exists")
    return true;
  p = nextNonBlank(t, p);
  const unsigned char d = at(t, p);
  return d == '=' || d == '<' || d == '>' || d == '(' || d == '!';
}

// A path counts when it is a value of its own, follows a scheme, a quote or
// an operator, or takes part in a traversal ("../"). A path in a sentence
// ("reads /etc/passwd", "/etc/issue is a text file") does not.
bool pathEvidence(std::string_view t, size_t start) {
  const auto pathByte = [](unsigned char c) {
    return isWordByte(c) || c == '/' || c == '.' || c == '-' || c == '~' || c == '\\';
  };
  size_t b = start;
  while (b > 0 && pathByte(at(t, b - 1))) --b;
  size_t e = start;
  while (e < t.size() && pathByte(at(t, e))) ++e;
  if (t.substr(b, e - b).find("..") != std::string_view::npos) return true;
  if (b == 0 || isBlank(at(t, b - 1))) return fieldStart(t, b) && fieldEnd(t, e);
  const unsigned char c = at(t, b - 1);
  return !isLetter(c) && c != '(' && c != ',' && c != '[' && c != '\'';
}

// "open(2)" and "_exit()" name a function in prose; "open(", "exit(md5(" call
// one. The spaced form "system (" needs an argument that reads as code.
bool callEvidence(std::string_view lit, std::string_view t, size_t start) {
  if (start > 0 && isWordByte(at(t, start - 1))) return false;
  size_t p = start + lit.size();
  if (lit.ends_with(" (")) {
    const unsigned char c = at(t, p);
    return isQuote(c) || c == '$' || (c == ')' && !isBlank(at(t, p + 1)) && p + 1 < t.size());
  }
  if (at(t, p) == ')') {
    const unsigned char n = at(t, p + 1);
    return n != 0 && !isBlank(n) && n != '.' && n != ',';
  }
  if (!isDigit(at(t, p))) return true;
  while (isDigit(at(t, p))) ++p;
  while (isLetter(at(t, p))) ++p;
  if (at(t, p) != ')') return true;
  // "sleep(3)" in a sentence is a manual page; "sleep(6)=" or "sleep(6)#" a call.
  const unsigned char n = at(t, p + 1);
  return !(n == 0 || isBlank(n) || n == '.' || n == ',' || n == ';' || n == ':' || n == ')');
}

// A backtick counts when it opens a substitution: no letter or digit before
// it (as in a dictionary's accent marks), a closing backtick later on, and
// right after it a word alone ("`id`") or one with an argument ("`ls -la`"),
// not a phrase ("`hello there`").
bool backtickEvidence(std::string_view lit, std::string_view t, size_t start) {
  const size_t tick = start + lit.find('`');
  if (tick > 0 && isAlnum(at(t, tick - 1))) return false;
  size_t end = tick + 1;
  while (isLetter(at(t, end))) ++end;
  if (end == tick + 1 || t.find('`', end) == std::string_view::npos) return false;
  return at(t, end) == '`' || argumentFollows(t, end);
}

// "://": another scheme than the web's always; a web address only when it
// is a value of its own (a remote file to include), not one in a sentence.
bool urlEvidence(std::string_view t, size_t start) {
  size_t b = start;
  while (b > 0 && isLetter(at(t, b - 1))) --b;
  const std::string_view scheme = t.substr(b, start - b);
  if (scheme != "http" && scheme != "https" && scheme != "ftp") return true;
  return fieldStart(t, b);
}

// "\0", "\x": glued to a name or a path ("e.php\0") or followed by a digit,
// not a mention ("return '\0' characters").
bool escapeEvidence(std::string_view lit, std::string_view t, size_t start) {
  const size_t end = start + lit.size();
  const unsigned char n = at(t, end);
  if (lit.ends_with("x")) return std::isxdigit(n) != 0;
  if (isDigit(n) || n == 'x') return true;
  const unsigned char b = start > 0 ? at(t, start - 1) : 0;
  return isAlnum(b) || b == '.' || b == '/';
}

// "(alert" and "alert)" count when the parentheses lead to a call:
// "(alert)(1)".
bool wrappedNameEvidence(std::string_view lit, std::string_view t, size_t start) {
  size_t p = start + lit.size();
  if (lit.front() == '(') {
    if (at(t, p) != ')') return false;
    ++p;
  }
  const unsigned char c = at(t, nextNonBlank(t, p));
  return c == '(' || c == '`';
}

// "<audio" opens a tag when a blank, "/", ">" or the end follows it.
bool tagEvidence(std::string_view lit, std::string_view t, size_t start) {
  const unsigned char c = at(t, start + lit.size());
  return c == 0 || isBlank(c) || c == '/' || c == '>' || c == '\n' || c == '\r' || c == '\t' ||
         c == '\f';
}

// What the command forms put after a word (before or after one blank).
constexpr std::string_view kSuffixes[] = {
    ";",  "|",  "||",  "&",   "&&",  "\"",  "\"\"", "'",   "''",  "-",   "\\", "\\-", "--",
    "-r", "-v", "-f",  "-h",  "--v", "--f", "--h",  ".",   "/",   "}",   ">",   ">>"};

// The leading bytes that the command forms put before a word.
size_t commandPrefix(std::string_view lit) {
  size_t i = 0;
  while (i < lit.size() && (lit[i] == '"' || lit[i] == '\'' || lit[i] == '=' || lit[i] == ';' ||
                            lit[i] == '|' || lit[i] == '&' || lit[i] == '{' || lit[i] == '$' ||
                            lit[i] == '(' || lit[i] == ' '))
    ++i;
  return i;
}

}  // namespace

std::vector<Evidence> ClassifyForBalanced(const std::vector<SampleSet>& sets,
                                          const std::vector<std::string_view>& literals) {
  std::unordered_set<std::string_view> commands, calls, source;
  for (const auto& set : sets) {
    for (const auto& s : set.samples) {
      const std::string_view v = s;
      if (set.name == "CLI" && v.size() > 1 && v[0] == ';' &&
          commandWordLength(v.substr(1)) == v.size() - 1)
        commands.insert(v.substr(1));
      if (set.name == "HTML" && v.size() > 1 && v.back() == '(' &&
          isAllASCIILetters(v.substr(0, v.size() - 1)))
        calls.insert(v.substr(0, v.size() - 1));
      if (set.name == "SRC" || set.name == "SQL") source.insert(v);
    }
  }
  const auto letters = [](std::string_view v) { return !v.empty() && isAllASCIILetters(v); };

  std::vector<Evidence> out(literals.size(), Evidence::kNone);
  for (size_t i = 0; i < literals.size(); ++i) {
    const std::string_view lit = literals[i];
    Evidence& e = out[i];
    if (lit == "--" || lit == ")--") {
      e = Evidence::kSQLComment;
    } else if (lit == "' or " || lit == "' and " || lit == "\" or " || lit == "\" and ") {
      e = Evidence::kSQLBoolean;
    } else if (lit == "(select ") {
      e = Evidence::kSubquery;
    } else if (lit == "limit " || lit == "offset " || lit == "declare ") {
      e = Evidence::kSQLClause;
    } else if (lit == " system " || lit == "system \"") {
      e = Evidence::kMarkupDecl;
    } else if (lit == "document." || lit == "window.") {
      e = Evidence::kScriptObject;
    } else if (lit == "://") {
      e = Evidence::kURL;
    } else if (lit == "\\0" || lit == "\\x") {
      e = Evidence::kEscape;
    } else if (lit == "/*" || lit == "*/") {
      e = Evidence::kCComment;
    } else if (lit == "/.") {
      e = Evidence::kDotPath;
    } else if (lit == "-d+") {
      e = Evidence::kPHPSetting;
    } else if (const std::string_view name = lit.substr(lit.starts_with("--") ? 2 : 1);
               lit[0] == '-' && !name.empty() && commandWordLength(name) == name.size()) {
      e = Evidence::kOption;
    } else if (lit.find('`') != std::string_view::npos &&
               std::none_of(lit.begin(), lit.end(), [](char c) { return isAlnum(c); })) {
      e = Evidence::kBacktick;
    } else if (lit.size() > 1 && lit[0] == '<' && letters(lit.substr(1))) {
      e = Evidence::kTag;
    } else if (lit.size() > 1 && lit[0] == '(' && calls.contains(lit.substr(1))) {
      e = Evidence::kWrappedName;
    } else if (lit.size() > 1 && lit.back() == ')' && calls.contains(lit.substr(0, lit.size() - 1))) {
      e = Evidence::kWrappedName;
    } else if (lit.ends_with(" (") && calls.contains(lit.substr(0, lit.size() - 2))) {
      e = Evidence::kCall;
    } else if (source.contains(lit) && (lit.ends_with("(") || lit.ends_with(" (")) &&
               isLetter(lit[0])) {
      size_t n = 0;
      while (n < lit.size() && isWordByte(lit[n])) ++n;
      if (lit.substr(n) == "(" || lit.substr(n) == " (") e = Evidence::kCall;
    } else if (lit[0] == '/' && std::any_of(lit.begin(), lit.end(), [](char c) {
                 return isLetter(c);
               })) {
      e = Evidence::kPath;
    } else if (lit.back() == '/' && letters(lit.substr(0, lit.size() - 1))) {
      e = Evidence::kPath;
    } else if (lit.size() > 2 && lit.back() == '.' && letters(lit.substr(0, lit.size() - 1))) {
      e = Evidence::kFileStem;
    } else {
      // A command word in one of the forms the CLI expansion makes of it:
      // separators or quotes before it, blanks, option or separator after.
      const size_t p = commandPrefix(lit);
      const size_t n = p + commandWordLength(lit.substr(p));
      if (n == p || !commands.contains(lit.substr(p, n - p))) continue;
      std::string_view rest = lit.substr(n);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      if (!rest.empty() && std::find(std::begin(kSuffixes), std::end(kSuffixes), rest) ==
                               std::end(kSuffixes))
        continue;
      const std::string_view prefix = lit.substr(0, p);
      const bool separator = prefix.find_first_of(";|&{(") != std::string_view::npos;
      if (!separator) {
        e = Evidence::kCommand;
      } else if (prefix.back() == ' ') {
        e = Evidence::kListedCommand;
      }
    }
  }
  return out;
}

bool HasEvidence(Evidence kind, std::string_view lit, std::string_view t, size_t start) {
  switch (kind) {
    case Evidence::kNone:
      return true;
    case Evidence::kSQLComment:
      return sqlComment(lit, t, start);
    case Evidence::kSQLBoolean:
      return sqlCondition(t, start + lit.size());
    case Evidence::kSubquery: {
      const size_t p = nextNonBlank(t, start + lit.size());
      const unsigned char c = at(t, p);
      if (isDigit(c) || isQuote(c) || c == '*' || c == '@' || c == '(') return true;
      const size_t close = t.find(')', p);
      const size_t from = t.find(" from ", p);
      return from != std::string_view::npos && from < close;
    }
    case Evidence::kSQLClause: {
      const unsigned char c = at(t, nextNonBlank(t, start + lit.size()));
      return isDigit(c) || c == '@' || (lit != "declare " && (c == '$' || c == '?'));
    }
    case Evidence::kCommand:
    case Evidence::kListedCommand: {
      const size_t prefix = commandPrefix(lit);
      const size_t word = start + prefix;
      const size_t end = word + commandWordLength(lit.substr(prefix));
      if (kind == Evidence::kListedCommand) return argumentFollows(t, end);
      return commandPosition(t, word, end);
    }
    case Evidence::kPath:
      return pathEvidence(t, start);
    case Evidence::kFileStem:
      return isAlnum(at(t, start + lit.size()));
    case Evidence::kBacktick:
      return backtickEvidence(lit, t, start);
    case Evidence::kCall:
      return callEvidence(lit, t, start);
    case Evidence::kMarkupDecl:
      return t.rfind("<!", start) != std::string_view::npos;
    case Evidence::kScriptObject:
      return isLetter(at(t, start + lit.size()));
    case Evidence::kURL:
      return urlEvidence(t, start);
    case Evidence::kEscape:
      return escapeEvidence(lit, t, start);
    case Evidence::kWrappedName:
      return wrappedNameEvidence(lit, t, start);
    case Evidence::kTag:
      return tagEvidence(lit, t, start);
    case Evidence::kCComment:
      return lit == "/*" ? t.find("*/", start + 2) != std::string_view::npos
                         : start >= 2 && t.rfind("/*", start - 2) != std::string_view::npos;
    case Evidence::kDotPath: {
      const unsigned char c = at(t, start + 2);
      return c == '.' || c == '/' || isAlnum(c);
    }
    case Evidence::kOption:
      return optionEvidence(lit, t, start);
    case Evidence::kPHPSetting:
      return phpSettingEvidence(lit, t, start);
  }
  return true;
}

}  // namespace zolt
