// An independent look at sanitized HTML: parses it as a browser would and
// names the first thing in it that could run script, or "" when there is
// none. Shared by the sanitizer's tests and its fuzz target.
#pragma once

#include <gumbo.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::testing {

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The scheme of a URL as a browser reads it: leading blanks and control
// characters skipped, tabs and line breaks inside ignored.
inline std::string URLScheme(std::string_view url) {
  std::string s;
  for (char c : url) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (s.empty() && b <= 0x20) continue;
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return LowerASCII(s);
    if (c == '/' || c == '?' || c == '#') return "";
    s.push_back(c);
  }
  return "";
}

inline std::string UnsafeMarkup(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.max_errors = 16;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string found;
  std::vector<const GumboNode*> stack{out->root};
  while (!stack.empty() && found.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    const GumboElement& e = n->v.element;
    const std::string tag = e.tag == GUMBO_TAG_UNKNOWN
                                ? LowerASCII({e.original_tag.data, e.original_tag.length})
                                : gumbo_normalized_tagname(e.tag);
    if (n != out->root) {
      if (e.tag_namespace != GUMBO_NAMESPACE_HTML) found = "foreign element " + tag;
      for (const char* bad : {"script", "style", "iframe", "frame",  "frameset", "object",  "embed",
                              "applet", "form",  "input",  "button", "textarea", "select",  "base",
                              "link",   "meta",  "svg",    "math",   "template", "noscript"})
        if (tag == bad) found = "element " + tag;
    }
    for (unsigned i = 0; i < e.attributes.length && found.empty(); ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      const std::string name = LowerASCII(a->name);
      if (name.starts_with("on") || name == "style" || name == "srcdoc" || name == "formaction")
        found = "attribute " + name;
      const std::string scheme = URLScheme(a->value);
      if ((name == "href" || name == "src" || name == "action" || name == "xlink:href") &&
          (scheme == "javascript" || scheme == "vbscript" || scheme == "data"))
        found = "URL " + std::string(a->value);
    }
    for (unsigned i = 0; i < e.children.length; ++i)
      stack.push_back(static_cast<const GumboNode*>(e.children.data[i]));
  }
  gumbo_destroy_output(&options, out);
  return found;
}

}  // namespace zolt::testing
