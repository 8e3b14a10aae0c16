// The HTML sanitizer for user-generated content. Input is parsed as an HTML
// body fragment by a real HTML5 parser and written out again from the parse
// tree, keeping only an allowlist: text formatting, headings, paragraphs,
// lists, tables, quotes, code blocks, images with http(s) sources and links
// with http, https or mailto targets (which get rel="nofollow"). Scripts,
// styles, frames, objects, forms, comments, event-handler attributes and
// every other element or attribute are dropped. Text is escaped: "&", "<",
// ">", the two quotes and the carriage return.
#pragma once

#include <string>
#include <string_view>

namespace zolt {

class HTMLSanitizer {
 public:
  // Safe for concurrent use: the policy is fixed and a call keeps its parse
  // to itself.
  std::string Sanitize(std::string_view html) const;
  // Whether Sanitize returns text as it is, told by its bytes alone: true
  // for printable ASCII without markup, references and quotes, and tabs,
  // line and form feeds; false may still come back unchanged.
  static bool KeepsAsItIs(std::string_view text);
};

// The process-wide instance.
const HTMLSanitizer& SharedHTMLSanitizer();

}  // namespace zolt
