// The HTML sanitizer: what the allowlist keeps, what it removes, how text is
// escaped, and that the output holds nothing script-capable.
#include <gtest/gtest.h>

#include <string>

#include "sanitize/html_sanitizer.h"
#include "support/html_safety.h"

namespace zolt {
namespace {

std::string Clean(std::string_view s) {
  return SharedHTMLSanitizer().Sanitize(s);
}

// Outputs are compared byte for byte with the tree as it is written back, not with the input. Open
// tags therefore gain their end tags, a bare table row gains a tbody, attribute values get double
// quotes, and &copy; comes out as the character itself while &lt; is escaped again.
TEST(HTMLSanitizer, KeepsAllowedMarkupAndRemovesTheRest) {
  struct Case {
    std::string in, out;
  };
  // Removal has two forms. Script, style and svg go with their contents, whereas form, button and
  // unknown tags go but leave their text, as in "Gotext". A link without an accepted href likewise
  // keeps its text, and an image without an accepted src vanishes. The scheme is judged after
  // entities are decoded, so "&#106;avascript:" counts as "javascript:".
  const Case cases[] = {
      {"Hello", "Hello"},
      {"1 < 2", "1 &lt; 2"},
      {"a & b \"q\" 'x' >", "a &amp; b &#34;q&#34; &#39;x&#39; &gt;"},
      {"a\r\nb\rc", "a&#13;\nb&#13;c"},
      {"&lt;script&gt; &amp; &copy;", "&lt;script&gt; &amp; \xc2\xa9"},
      {"\xff<b>x</b>", "\xef\xbf\xbd<b>x</b>"},
      {"<b>bold</b> <i>it</i> <u>u</u> <sub>2</sub>",
       "<b>bold</b> <i>it</i> <u>u</u> <sub>2</sub>"},
      {"<b>unclosed", "<b>unclosed</b>"},
      {"<ul><li>a<li>b</ul><ol start=\"3\"><li>c</li></ol>",
       "<ul><li>a</li><li>b</li></ul><ol start=\"3\"><li>c</li></ol>"},
      {"<table><tr><td colspan=\"2\" onclick=\"x\">c</td></tr></table>",
       "<table><tbody><tr><td colspan=\"2\">c</td></tr></tbody></table>"},
      {"<pre><code>x &lt; y</code></pre><blockquote title='a\"b'>q</blockquote>",
       "<pre><code>x &lt; y</code></pre><blockquote title=\"a&#34;b\">q</blockquote>"},
      {"<p onclick=\"x()\" style=\"color:red\" class=\"c\" id=\"i\">t</p>", "<p>t</p>"},
      {"line<br>break<hr/>", "line<br>break<hr>"},
      {"<script>alert(1)</script>ok", "ok"},
      {"<style>b{}</style><noscript>n</noscript>x", "x"},
      {"<!-- c --><b>x</b>", "<b>x</b>"},
      {"<iframe src=\"https://e.com\"></iframe><frameset><frame></frameset>f", "f"},
      {"<object data=\"x\"><param name=a></object><embed src=\"x\">o", "o"},
      {"<form action=\"/x\"><input name=\"a\" value=\"b\"><button>Go</button>text</form>",
       "Gotext"},
      {"<svg><script>alert(1)</script></svg><math><mi>m</mi></math>s", "s"},
      {"<unknown foo=1>in</unknown>", "in"},
      // Links: http, https and mailto only, always rel="nofollow".
      {"<a href=\"https://e.com/?a=1&b=2\" rel=\"opener\" target=\"_blank\">x</a>",
       "<a href=\"https://e.com/?a=1&amp;b=2\" rel=\"nofollow\">x</a>"},
      {"<a href=\" HTTP://e.com \">x</a>", "<a href=\"HTTP://e.com\" rel=\"nofollow\">x</a>"},
      {"<a href=\"mailto:a@b.c\">m</a>", "<a href=\"mailto:a@b.c\" rel=\"nofollow\">m</a>"},
      {"<a href=\"javascript:alert(1)\">x</a>", "x"},
      {"<a href=\"JaVaScRiPt:alert(1)\">x</a>", "x"},
      {"<a href=\"&#106;avascript:alert(1)\">x</a>", "x"},
      {"<a href=\"java&#9;script:alert(1)\">x</a>", "x"},
      {"<a href=\"vbscript:msgbox\">x</a>", "x"},
      {"<a href=\"data:text/html,<script>\">x</a>", "x"},
      {"<a href=\"/relative\">r</a><a>none</a>", "rnone"},
      // Images: http and https sources only.
      {"<img src=\"https://e.com/a.png\" alt=\"A\" onerror=\"x()\" width=\"10\" height=\"99999\">",
       "<img src=\"https://e.com/a.png\" alt=\"A\" width=\"10\">"},
      {"<img src=\"data:image/png;base64,xx\"><img src=\"javascript:x\"><img>", ""},
      {"<img src=\"mailto:a@b.c\">", ""},
  };
  for (const auto& c : cases) {
    const std::string out = Clean(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // An empty string means nothing unsafe was found. This check does not depend on the expected
    // text, so a mistake in a row above cannot hide unsafe output.
    EXPECT_EQ(testing::UnsafeMarkup(out), "") << c.in;
  }
}

// Text without markup skips the parser; it must come out exactly as the
// parser would have written it.
TEST(HTMLSanitizer, PlainTextMatchesTheParsedForm) {
  const std::string texts[] = {
      "plain",
      "a\r\nb\rc",
      "quotes \" ' > =",
      "\xc3\xa9 \xe6\xbc\xa2 \xf0\x9f\x98\x80",
      "ctrl\x01\x7f",
      "tab\tnl\n",
      "   ",
      "\xef\xbf\xbd",
      "%3Cscript%3E",
      "javascript:x()",
      "\xef\xb7\x90 noncharacter",
      "\x0b\x0c",
      "c1 \xc2\x80\xc2\x9f\xc2\xa0",
      "\xef\xbf\xbe",
      std::string("nul\0", 4),
  };
  for (const auto& t : texts) {
    // The empty b element brings markup into the input and so forces the parser; its seven
    // characters are cut off again below. For "a\r\nb\rc" both ways must give "a&#13;\nb&#13;c".
    const std::string parsed = Clean("<b></b>" + t);
    ASSERT_TRUE(parsed.starts_with("<b></b>")) << t;
    EXPECT_EQ(Clean(t), parsed.substr(7)) << t;
  }
}

TEST(HTMLSanitizer, DeepOrHugeMarkupNeitherCrashesNorLeaks) {
  struct Case {
    int depth;
    std::string open, close;
  };
  // Depth counts repetitions, not elements: 4999 rounds of "<b><i>" open 9998 elements. The last
  // three rows never close what they open, so the nesting ends only with the input.
  const Case cases[] = {
      {4900, "<div>", "</div>"},
      {4999, "<b><i>", ""},
      {30000, "<div><script>alert(1)</script>", ""},
      {30000, "<a href=\"javascript:x\">", ""},
  };
  for (const auto& c : cases) {
    std::string in;
    for (int i = 0; i < c.depth; ++i) in += c.open;
    in += "x";
    for (int i = 0; i < c.depth; ++i) in += c.close;
    const std::string out = Clean(in);
    // The exact nesting is left open here; the text at the innermost level must survive. An x kept
    // from "javascript:x" would also satisfy this line, but the next check would then report the
    // link.
    EXPECT_NE(out.find('x'), std::string::npos) << c.open;
    EXPECT_EQ(testing::UnsafeMarkup(out), "") << c.open;
  }
}

}  // namespace
}  // namespace zolt
