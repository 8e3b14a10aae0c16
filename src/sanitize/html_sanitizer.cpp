#include "sanitize/html_sanitizer.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/html_entities.h"
#include "platform/strings.h"
#include "platform/utf8.h"

namespace zolt {

namespace {

// The parser frees its tree recursively, so the depth of the tree has to be
// bounded; a tree cannot be deeper than the input has "<" characters. Input
// with more markup than this is treated as plain text instead.
constexpr size_t kMaxMarkup = 10000;
// Parse errors are only recorded, never acted on; keep the record short.
constexpr int kMaxParseErrors = 16;

enum class Action { kDrop, kUnwrap, kKeep };

// Elements removed together with everything inside them: their content is
// code, not text, or belongs to something that is itself removed.
bool DropsContent(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_FRAMESET:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_APPLET:
    case GUMBO_TAG_PARAM:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
      return true;
    default:
      return false;
  }
}

bool Allowed(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_A:
    case GUMBO_TAG_ABBR:
    case GUMBO_TAG_B:
    case GUMBO_TAG_BDI:
    case GUMBO_TAG_BDO:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_CITE:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_COL:
    case GUMBO_TAG_COLGROUP:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DEL:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_DFN:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_I:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_INS:
    case GUMBO_TAG_KBD:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_MARK:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_P:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_Q:
    case GUMBO_TAG_RP:
    case GUMBO_TAG_RT:
    case GUMBO_TAG_RUBY:
    case GUMBO_TAG_S:
    case GUMBO_TAG_SAMP:
    case GUMBO_TAG_SMALL:
    case GUMBO_TAG_SPAN:
    case GUMBO_TAG_STRIKE:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_SUP:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_TH:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_U:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_VAR:
    case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

bool IsVoid(GumboTag tag) {
  return tag == GUMBO_TAG_BR || tag == GUMBO_TAG_HR || tag == GUMBO_TAG_IMG ||
         tag == GUMBO_TAG_COL || tag == GUMBO_TAG_WBR;
}

Action ActionFor(const GumboElement& e) {
  // Only HTML elements: SVG and MathML content has its own script-capable
  // elements and attributes.
  if (e.tag_namespace != GUMBO_NAMESPACE_HTML || DropsContent(e.tag)) return Action::kDrop;
  return Allowed(e.tag) ? Action::kKeep : Action::kUnwrap;
}

// An absolute URL whose scheme is one of the given ones. Browsers ignore
// leading and trailing blanks and control characters and skip tabs and line
// breaks inside a scheme ("java\tscript:"); rather than follow every such
// rule, a value holding a control character anywhere is refused.
bool SafeURL(std::string_view url, bool allowMailto) {
  url = platform::TrimSpace(url);
  for (char c : url) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = platform::ToLowerASCII(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || (allowMailto && scheme == "mailto");
}

bool SmallNumber(std::string_view v) {
  if (v.empty() || v.size() > 4) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

bool LanguageTag(std::string_view v) {
  if (v.empty() || v.size() > 35) return false;
  for (char c : v) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Whether the attribute may stay on the element; *value may be trimmed.
bool KeepAttribute(GumboTag tag, std::string_view name, std::string_view* value) {
  if (name == "title") return true;
  if (name == "lang") return LanguageTag(*value);
  if (name == "dir") {
    const std::string v = platform::ToLowerASCII(*value);
    return v == "ltr" || v == "rtl" || v == "auto";
  }
  switch (tag) {
    case GUMBO_TAG_A:
      if (name != "href" || !SafeURL(*value, true)) return false;
      *value = platform::TrimSpace(*value);
      return true;
    case GUMBO_TAG_IMG:
      if (name == "alt") return true;
      if (name == "width" || name == "height") return SmallNumber(*value);
      if (name != "src" || !SafeURL(*value, false)) return false;
      *value = platform::TrimSpace(*value);
      return true;
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
      return (name == "colspan" || name == "rowspan") && SmallNumber(*value);
    case GUMBO_TAG_COL:
    case GUMBO_TAG_COLGROUP:
      return name == "span" && SmallNumber(*value);
    case GUMBO_TAG_OL:
      return name == "start" && SmallNumber(*value);
    default:
      return false;
  }
}

void AppendAttribute(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(' ');
  out += name;
  out += "=\"";
  out += platform::EscapeHTML(value, true);
  out.push_back('"');
}

// Writes the opening tag; false when the element must go (a link without a
// safe target keeps only its content, an image without a safe source goes).
bool OpenTag(std::string& out, const GumboElement& e) {
  std::string attrs;
  bool hasURL = false;
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
    std::string_view value = a->value;
    if (!KeepAttribute(e.tag, a->name, &value)) continue;
    hasURL = hasURL || std::strcmp(a->name, "href") == 0 || std::strcmp(a->name, "src") == 0;
    AppendAttribute(attrs, a->name, value);
  }
  if ((e.tag == GUMBO_TAG_A || e.tag == GUMBO_TAG_IMG) && !hasURL) return false;
  if (e.tag == GUMBO_TAG_A) AppendAttribute(attrs, "rel", "nofollow");
  out.push_back('<');
  out += gumbo_normalized_tagname(e.tag);
  out += attrs;
  out.push_back('>');
  return true;
}

// Writes the allowed part of the nodes. An explicit stack instead of
// recursion: markup may nest thousands of levels deep, and a recursive walk
// would run out of stack on the request's thread.
void WriteChildren(std::string& out, const GumboVector& children) {
  struct Frame {
    const GumboNode* node;  // null: write the closing tag
    const char* close;
  };
  std::vector<Frame> stack;
  auto pushChildren = [&stack](const GumboVector& v) {
    for (unsigned i = v.length; i > 0; --i)
      stack.push_back({static_cast<const GumboNode*>(v.data[i - 1]), nullptr});
  };
  pushChildren(children);
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (!f.node) {
      out += "</";
      out += f.close;
      out.push_back('>');
      continue;
    }
    const GumboNode* node = f.node;
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
        out += platform::EscapeHTML(node->v.text.text, true);
        break;
      case GUMBO_NODE_ELEMENT: {
        const GumboElement& e = node->v.element;
        const Action action = ActionFor(e);
        if (action == Action::kDrop) break;
        if (action == Action::kUnwrap || !OpenTag(out, e)) {
          if (e.tag != GUMBO_TAG_IMG) pushChildren(e.children);
          break;
        }
        if (!IsVoid(e.tag)) stack.push_back({nullptr, gumbo_normalized_tagname(e.tag)});
        pushChildren(e.children);
        break;
      }
      default:  // comments, CDATA, templates, documents
        break;
    }
  }
}

// Characters the parser replaces by U+FFFD: controls other than white
// space, and noncharacters.
bool ReplacedByParser(char32_t r) {
  return (r < 0x20 && r != '\t' && r != '\n' && r != '\f' && r != '\r') ||
         (r >= 0x7F && r <= 0x9F) || (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE;
}

// Text with nothing an HTML parser would change: no markup, no character
// references, valid UTF-8 and no character that the parser replaces. Its
// sanitized form is its escaped form.
bool PlainText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '<' || c == '&') return false;
    size_t width;
    const char32_t r = platform::DecodeRune(s, i, &width);
    if ((r == platform::kRuneError && width == 1) || ReplacedByParser(r)) return false;
    i += width;
  }
  return true;
}

// The bytes that come out of the sanitizer as they went in, on their own:
// printable ASCII but markup, references and quotes, and the white space
// that neither the parser nor the escaping changes.
constexpr auto kUnchangedByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = true;
  for (unsigned char c : std::string_view("<>&\"'")) t[c] = false;
  t['\t'] = t['\n'] = t['\f'] = true;
  return t;
}();

struct OutputDeleter {
  const GumboOptions* options;
  void operator()(GumboOutput* out) const { gumbo_destroy_output(options, out); }
};

}  // namespace

bool HTMLSanitizer::KeepsAsItIs(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kUnchangedByte[static_cast<unsigned char>(c)]; });
}

std::string HTMLSanitizer::Sanitize(std::string_view html) const {
  if (KeepsAsItIs(html)) return std::string(html);
  if (PlainText(html)) return platform::EscapeHTML(html, true);
  size_t markup = 0;
  for (char c : html) markup += c == '<';
  if (markup > kMaxMarkup) return platform::EscapeHTML(platform::UnescapeHTML(html), true);

  // A parser turns carriage returns into line feeds before it reads the
  // input; as a character reference a carriage return survives.
  const std::string input = platform::ReplaceAll(html, "\r", "&#13;");
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.max_errors = kMaxParseErrors;
  std::unique_ptr<GumboOutput, OutputDeleter> parsed(
      gumbo_parse_with_options(&options, input.data(), input.size()), OutputDeleter{&options});
  std::string out;
  out.reserve(html.size());
  if (parsed && parsed->root && parsed->root->type == GUMBO_NODE_ELEMENT)
    WriteChildren(out, parsed->root->v.element.children);
  return out;
}

const HTMLSanitizer& SharedHTMLSanitizer() {
  static const HTMLSanitizer* instance = new HTMLSanitizer();
  return *instance;
}

}  // namespace zolt
