// The line of a refusal: one line whatever the request held, clipped, in
// the form of its channel.
#include "report/refusal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zolt {
namespace {

using metrics::Refusal;

// Reasons fall into two layouts. The leak and bad_response_body cases start with "ERR: REFUSED"
// and put the client after the reason; the other three start with the client. When method and
// target are both empty, the "method target: " part drops out and the detail follows the second
// "--" directly. Control bytes become visible escapes in whichever field carries them.
TEST(RefusalLine, FormOfEachChannelWithTheRequestEscaped) {
  struct Case {
    const char* name;
    Refusal reason;
    std::string who, method, target, detail;
    std::string want;
  } cases[] = {
      {"suspect", Refusal::kBodyNotAllowed, "192.0.2.7", "GET", "/a", "GET method payload",
       "192.0.2.7 -- REFUSED body_not_allowed -- GET /a: GET method payload"},
      {"general", Refusal::kLeak, "192.0.2.7 (10.0.0.1)", "GET", "/p", "Fatal leaking of: [x]",
       "ERR: REFUSED leak -- 192.0.2.7 (10.0.0.1) GET /p: Fatal leaking of: [x]"},
      {"no request head", Refusal::kHeaderTooLarge, "192.0.2.7:4000", "", "", "too big (431)",
       "192.0.2.7:4000 -- REFUSED header_too_large -- too big (431)"},
      {"control bytes", Refusal::kBadForm, "192.0.2.7\n", "PO\rST", "/x\n2026/01/01 forged",
       "bad\x1b[31m", "192.0.2.7\\n -- REFUSED bad_form -- PO\\rST /x\\n2026/01/01 forged: "
                      "bad\\x1b[31m"},
      {"general, control bytes", Refusal::kBadResponseBody, "192.0.2.7", "GET", "/\t",
       "gzip\nbroken", "ERR: REFUSED bad_response_body -- 192.0.2.7 GET /\\t: gzip\\nbroken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefusalLine(c.reason, c.who, c.method, c.target, c.detail), c.want);
  }
}

// The target is one slash and 5000 letters, hence 5001 in the marker, which gives the length
// before clipping. The detail still follows the marker, so the target is cut by itself and not the
// end of the line.
TEST(RefusalLine, ALongTargetIsClipped) {
  const std::string target = "/" + std::string(5000, 'a');
  const std::string line = RefusalLine(Refusal::kBadForm, "192.0.2.7", "POST", target, "x");
  EXPECT_LT(line.size(), 1200u);
  EXPECT_NE(line.find("... (5001 bytes): x"), std::string::npos) << line;
}

// The metric's label set: a name each, none twice.
TEST(RefusalLine, EveryReasonHasANameOfItsOwn) {
  std::set<std::string> names;
  // Walking the values by number needs the reasons to run from 0 without gaps, with kCount after
  // the last.
  for (int r = 0; r < static_cast<int>(Refusal::kCount); ++r) {
    const std::string name(metrics::RefusalName(static_cast<Refusal>(r)));
    EXPECT_FALSE(name.empty());
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

}  // namespace
}  // namespace zolt
