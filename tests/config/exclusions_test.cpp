// The "Exclusions" key and the three switches next to it: what a load
// makes of an entry, which entries refuse the file (naming the key and the
// entry), which requests an entry covers, and the start-up line.
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/findings.h"

namespace zolt {
namespace {

// Hosts lose their port, their brackets and their upper case, so "Shop.Example:8443" becomes
// "shop.example" and "[::1]" becomes "::1". Field scopes are mapped to fixed names with blanks
// trimmed: "get:q" becomes "URL:q" and " posts : comment " becomes "FORM:comment". A Sample is
// kept as written.
TEST(ExclusionsLoad, EntriesAreNormalised) {
  Configuration cfg;
  // The text goes straight to the parser, so no file or temporary directory is needed.
  ASSERT_TRUE(cfg.unmarshal("DetectOnly: true\n"
                            "InspectJSON: yes\n"
                            "InspectMultipart: true\n"
                            "Exclusions:\n"
                            "  - Host: Shop.Example:8443\n"
                            "    Path: /search\n"
                            "    Field: get:q\n"
                            "  - Sample: \"<script\"\n"
                            "  - Field: \" posts : comment \"\n"
                            "    Sample: union select\n"
                            "  - Field: cookies:session\n"
                            "  - Host: \"[::1]\"\n"
                            "    Field: JSON:user.name\n"));
  EXPECT_TRUE(cfg.DetectOnly);
  EXPECT_TRUE(cfg.InspectJSON);
  EXPECT_TRUE(cfg.InspectMultipart);
  struct Want {
    std::string host, path, field, sample;
  };
  const Want want[] = {
      {"shop.example", "/search", "URL:q", ""},
      {"", "", "", "<script"},
      {"", "", "FORM:comment", "union select"},
      {"", "", "COOKIE:session", ""},
      {"::1", "", "JSON:user.name", ""},
  };
  // Has to stop the test on a mismatch, because the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(cfg.Exclusions.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cfg.Exclusions[i].Host, want[i].host);
    EXPECT_EQ(cfg.Exclusions[i].Path, want[i].path);
    EXPECT_EQ(cfg.Exclusions[i].Field, want[i].field);
    EXPECT_EQ(cfg.Exclusions[i].Sample, want[i].sample);
  }
  // Entries are numbered from 1, as in the error messages, and parts that are empty are left out
  // of the line.
  EXPECT_EQ(ExclusionsInForce(cfg),
            "-- Exclusions in force: 1) Host shop.example, Path /search, Field URL:q; 2) Sample "
            "<script; 3) Field FORM:comment, Sample union select; 4) Field COOKIE:session; 5) "
            "Host ::1, Field JSON:user.name");
}

// "Exclusions:" without a value is accepted like an absent key, and with no entries the start-up
// line is an empty string.
TEST(ExclusionsLoad, AbsentKeysLeaveEverythingOff) {
  Configuration cfg;
  ASSERT_TRUE(cfg.unmarshal("URLLength: 100\nExclusions:\n"));
  EXPECT_FALSE(cfg.DetectOnly);
  EXPECT_FALSE(cfg.InspectJSON);
  EXPECT_FALSE(cfg.InspectMultipart);
  EXPECT_TRUE(cfg.Exclusions.empty());
  EXPECT_EQ(ExclusionsInForce(cfg), "");
}

// The number in a message is the entry's place counted from 1: in the first row entry 1 is valid,
// so the message names entry 2. Key names must match exactly, and a misspelt or lower-case key
// refuses the file instead of being skipped, which would leave an exclusion with a different reach
// than intended.
TEST(ExclusionsLoad, BadEntriesRefuseTheFile) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // a part of the load's error
  };
  const Case cases[] = {
      {"neither Field nor Sample", "Exclusions:\n  - Sample: x\n  - Host: a.example\n    Path: /\n",
       "Exclusions: entry 2: needs a Field or a Sample"},
      {"unknown key", "Exclusions:\n  - Field: GET:q\n    Smaple: x\n",
       "Exclusions: entry 1: unknown key \"Smaple\""},
      {"key in lower case", "Exclusions:\n  - field: GET:q\n",
       "Exclusions: entry 1: unknown key \"field\""},
      {"field without scope", "Exclusions:\n  - Field: q\n", "Exclusions: entry 1: Field \"q\""},
      {"field of an unknown scope", "Exclusions:\n  - Field: HEADER:x\n",
       "Exclusions: entry 1: Field \"HEADER:x\""},
      {"field without name", "Exclusions:\n  - Field: \"FORM:\"\n",
       "Exclusions: entry 1: Field \"FORM:\""},
      {"entry not a map", "Exclusions:\n  - Field: GET:q\n  - just text\n",
       "Exclusions: entry 2: not a map"},
      {"value not a text", "Exclusions:\n  - Sample: [a, b]\n",
       "Exclusions: entry 1: Sample is not a text"},
      {"not a list", "Exclusions:\n  Field: GET:q\n", "Exclusions: not a list"},
      {"switch not a boolean", "DetectOnly: sometimes\n", "DetectOnly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration cfg;
    auto st = cfg.unmarshal(c.text);
    // Reading the error below is only valid after a failure, so a load that succeeds must end the
    // test here.
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
  }
}

// An empty Host or Path in an entry matches everything. A set host must be equal, so a subdomain
// is not covered, and a path is a case-sensitive prefix. Paths with a "." or ".." segment are not
// covered, since "/search/../admin" starts with "/search" but leads elsewhere; "..x" is an
// ordinary name and is.
TEST(ExclusionsCover, HostAndPathPrefix) {
  const Exclusion any{"", "", "URL:q", ""};
  const Exclusion shop{"shop.example", "/search", "URL:q", ""};
  // Entries store an IPv6 host without brackets, while the request's host may come with or without
  // them; both forms must match.
  const Exclusion v6{"::1", "", "", "x"};
  struct Case {
    // Points at the entries declared above, which outlive the table.
    const Exclusion* e;
    std::string host, path;
    bool covers;
  };
  const Case cases[] = {
      {&any, "other.example", "/anything", true},
      {&shop, "shop.example", "/search", true},
      {&shop, "shop.example", "/search/results", true},
      {&shop, "shop.example", "/searching", true},  // a prefix, not a segment
      {&shop, "shop.example", "/", false},
      {&shop, "shop.example", "/Search", false},
      {&shop, "www.shop.example", "/search", false},
      {&shop, "shop.example", "/search/../admin", false},
      {&shop, "shop.example", "/search/./x", false},
      {&shop, "shop.example", "/search/..", false},
      {&shop, "shop.example", "/search/..x", true},
      {&v6, "[::1]", "/", true},
      {&v6, "::1", "/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExclusionCovers(*c.e, c.host, c.path), c.covers) << c.host << c.path;
  }
}

}  // namespace
}  // namespace zolt
