// The form sanitizer: rule lookup by field name, one pair, whole inputs and
// the masked copy that goes into reports.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

#include "platform/query_escape.h"
#include "platform/url_values.h"
#include "sanitize/form_sanitizer.h"
#include "sanitize/html_sanitizer.h"

namespace zolt {
namespace {

TEST(FormSanitizer, CleanParamName) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"ID", "id"},
      {"wp-settings", "wpsettings"},
      {"Pass_Word2", "password"},
      {"user[name]", "username"},
      {"n\xc3\xb3mbre", "nmbre"},
      {"\xe2\x84\xaa"
       "ey",
       "key"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormSanitizer::CleanParamName(c.in), c.out) << c.in;
}

TEST(FormSanitizer, PatternByField) {
  const std::string quotes = R"(["'])";
  const std::string account = R"([^A-Za-z0-9-_@."~])";
  const std::string personal = R"([^\p{L} _-])";
  const std::string identifier = R"([^0-9A-Za-z_-])";
  struct Case {
    std::string name;
    std::string expression;
    int64_t maxLength;
  };
  const Case cases[] = {
      {"password", quotes, 0},
      {"newpassword", quotes, 0},  // suffix of a long entry
      {"passwordhint", quotes, 0},
      {"pass", quotes, 0},
      {"passenger", "", 0},  // "pass" is too short for prefix matching
      {"myuserid", identifier, 0},
      {"username", account, 100},
      {"date", account, 20},
      {"name", "", 0},
      {"id", identifier, 0},     // listed twice; the identifier rule wins
      {"nombre", personal, 50},  // listed twice; the personal-name rule wins
      {"lang", personal, 12},
      {"zip", R"([^A-Za-z0-9-_,.])", 12},
      {"phone", R"([^0-9- _])", 40},
      {"ip", R"([^0-9.:a-zA-z/])", 45},
      {"title", R"([^\p{L} !-_.])", 100},
      {"color", R"([^A-Za-z0-9#.,_-])", 20},
      {"admin", identifier, 5},
      {"wpsettings", "", 0},
      {"isadmin", "", 0},
      {"ipaddress", "", 0},
      // Names that are not cleaned meet the entries with other characters too.
      {"x_wp-settings", R"([^A-Za-z0-9-_@."~:&|;\]\[\}\{\)\(])", 0},
      {"username:100x", account, 0},
  };
  for (const auto& c : cases) {
    const auto rule = FormSanitizer::PatternByField(c.name);
    EXPECT_EQ(rule.Expression, c.expression) << c.name;
    EXPECT_EQ(rule.MaxLength, c.maxLength) << c.name;
    if (!c.expression.empty()) {
      ASSERT_NE(rule.compiled, nullptr) << c.name;
      EXPECT_TRUE(rule.compiled->ok()) << c.name << ": " << rule.compiled->error();
    }
  }
}

TEST(FormSanitizer, SanitizeOne) {
  struct Case {
    std::string name, value;
    std::string outName, outValue;
    bool changed;
  };
  const std::string e = "\xc3\xa9";  // two bytes
  std::string e24, e30;
  for (int i = 0; i < 24; ++i) e24 += e;
  for (int i = 0; i < 30; ++i) e30 += e;
  const Case cases[] = {
      {"id", "<b>", "id", "<b>", false},
      {"ID", "a.b@c-1", "ID", "abc-1", true},
      {"username", std::string(150, 'a'), "username", std::string(100, 'a'), true},
      {"phone", "+1 (555) 123-4567", "phone", "1 555 123-4567", true},
      {"comment", "1 < 2", "comment", "1 &lt; 2", true},
      {"title", "Hello", "title", "Hello", false},
      {"name", "Hello", "name", "Hello", false},
      {"zip", "12345-6789 ext", "zip", "12345-6789e", true},
      {"wp-settings", "a b", "wp-settings", "a b", false},
      {"password", "it's \"x\"", "password", "its x", true},
      {"firstname", "Jos" + e + " Mar" + e + "a!", "firstname", "Jos" + e + " Mar" + e + "a", true},
      {"nombre", "Jos" + e + " Garc" + e + "a", "nombre", "Jos" + e + " Garc" + e + "a", false},
      // 61 bytes cut to at most 50 without splitting a character.
      {"lastname", "x" + e30, "lastname", "x" + e24, true},
      // A changed value is percent-decoded once more when it can be.
      {"comment", "1<2 %41", "comment", "1&lt;2 A", true},
      {"comment", "1<2 %zz", "comment", "1&lt;2 %zz", true},
      {"comment", "<b>%41</b>", "comment", "<b>%41</b>", false},
      {"a<1", "v", "a&lt;1", "v", true},
      {"bio", "<script>x</script>hi", "bio", "hi", true},
  };
  FormSanitizer s;
  for (const auto& c : cases) {
    const auto r = s.SanitizeOne(c.name, c.value);
    EXPECT_EQ(r.name, c.outName) << c.name << "=" << c.value;
    EXPECT_EQ(r.value, c.outValue) << c.name << "=" << c.value;
    EXPECT_EQ(r.changed, c.changed) << c.name << "=" << c.value;
  }
}

// An ASCII value is cleaned by a table of each rule's class instead of the
// expression: it must lose exactly what the expression removes, every
// ASCII byte tried, and a value with other bytes goes through the
// expression. Each name is sanitised more than once, so that the rules a
// thread remembers by name answer as the first lookup did, also after
// more names than it keeps.
TEST(FormSanitizer, ASCIIValuesLoseWhatTheRuleExpressionRemoves) {
  std::string ascii;
  for (int c = 1; c < 128; ++c) ascii.push_back(static_cast<char>(c));
  const std::string names[] = {"username", "email",   "firstname", "title",  "passwd",
                               "ip",       "zipcode", "mobile",    "userid", "color"};
  const auto expected = [](std::string_view name, std::string v) {
    const auto rule = FormSanitizer::PatternByField(FormSanitizer::CleanParamName(name));
    if (rule.MaxLength > 0 && v.size() > static_cast<size_t>(rule.MaxLength))
      v.resize(static_cast<size_t>(rule.MaxLength));
    re2::RE2::GlobalReplace(&v, *rule.compiled, "");
    return v;
  };
  FormSanitizer s;
  for (int round = 0; round < 2; ++round) {
    for (const auto& name : names) {
      ASSERT_NE(FormSanitizer::PatternByField(FormSanitizer::CleanParamName(name)).compiled,
                nullptr)
          << name;
      for (const std::string& value : {ascii, "x" + ascii + "\xc3\xa9"}) {
        // Every rule removes some of these bytes, so the value changes and
        // is percent-decoded once more where it can be.
        const std::string html = SharedHTMLSanitizer().Sanitize(expected(name, value));
        const auto decoded = platform::QueryUnescape(html);
        const auto r = s.SanitizeOne(name, value);
        EXPECT_TRUE(r.changed) << name;
        EXPECT_EQ(r.value, decoded ? *decoded : html) << name << " " << value.size();
      }
    }
    // More names than a thread remembers, so the second round looks the
    // names above up again.
    for (int i = 0; i < 600; ++i) s.SanitizeOne("field" + std::to_string(i), "v");
  }
}

// Changes tells most pairs without sanitising them; it must say what the
// whole sanitising says, for names with and without rules and for values
// near the cases it leaves to that.
TEST(FormSanitizer, ChangesSaysWhatSanitisingTheFullPairSays) {
  const std::string names[] = {"q",     "id",   "ID",    "username", "zip",  "phone",
                               "title", "pass", "color", "a<b",      "lang", "newpassword"};
  const std::string alphabet = "aZ09 .-_@%+<'\"&;:#\t\xc3\xa9";
  std::mt19937 rng(5);
  FormSanitizer s;
  for (int i = 0; i < 20000; ++i) {
    std::string value;
    const size_t n = rng() % (i % 8 == 0 ? 130 : 14);
    // Most values from the letters, digits and marks that no rule minds.
    const size_t span = i % 2 ? alphabet.size() : 6;
    for (size_t k = 0; k < n; ++k) value.push_back(alphabet[rng() % span]);
    const std::string& name = names[rng() % std::size(names)];
    ASSERT_EQ(FormSanitizer::Changes(name, value), s.SanitizePair(name, value).changed)
        << name << "=" << value;
  }
}

TEST(FormSanitizer, SanitizeQueryInput) {
  const auto s = NewFormSanitizer(
      platform::ParseQuery("id=%3Cb%3E&v=1%3C2&tag=a&tag=b&w=50%25&p=a%2Bb&u=j%C3%B6"));
  const std::map<std::string, std::string> want = {
      {"id", "<b>"}, {"p", "a b"}, {"tag", "a"}, {"u", "j\xc3\xb6"}, {"v", "1&lt;2"}, {"w", ""}};
  EXPECT_EQ(s->Values, want);
  EXPECT_EQ(s->Changed, std::vector<std::string>{"v"});
  EXPECT_EQ(s->ToURLValues().Encode(), "id=%3Cb%3E&p=a+b&tag=a&u=j%C3%B6&v=1%26lt%3B2&w=");
  EXPECT_TRUE(std::holds_alternative<platform::URLValues>(s->Input));
}

TEST(FormSanitizer, OtherInputKinds) {
  struct Case {
    FormSanitizer::InputKind input;
    std::map<std::string, std::string> values;
    std::vector<std::string> changed;
  };
  const Case cases[] = {
      {std::monostate{}, {}, {}},
      {std::map<std::string, std::string>{{"a", "1"}, {"zip", "1 2"}},
       {{"a", "1"}, {"zip", "12"}},
       {"zip"}},
      {std::vector<platform::Cookie>{{"s", "1"}, {"t", "x"}, {"s", "2"}},
       {{"s", "2"}, {"t", "x"}},
       {}},
  };
  for (const auto& c : cases) {
    const auto s = NewFormSanitizer(c.input);
    EXPECT_EQ(s->Values, c.values);
    EXPECT_EQ(s->Changed, c.changed);
  }
}

TEST(FormSanitizer, MaskedForReportHidesSecrets) {
  FormSanitizer s;
  s.Input = platform::ParseQuery("password=hunter2");
  s.Values = {{"password", "hunter2"}, {"NewPassword2", "x"}, {"user_secret", "s"},
              {"zolt-CSRF", "tok"},    {"passenger", "p"},    {"q", "v"}};
  s.Changed = {"q"};
  const auto m = s.MaskedForReport("zolt-CSRF");
  const std::map<std::string, std::string> want = {{"password", "***"},    {"NewPassword2", "***"},
                                                   {"user_secret", "***"}, {"zolt-CSRF", "***"},
                                                   {"passenger", "p"},     {"q", "v"}};
  EXPECT_EQ(m->Values, want);
  EXPECT_EQ(m->Changed, s.Changed);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m->Input));
}

}  // namespace
}  // namespace zolt
