// JSON bodies (InspectJSON): the texts and paths the reader finds, and the
// check's verdicts through checkPOST, against the built-in catalogue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detect/sample_catalogue.h"
#include "inspect/checks.h"
#include "inspect/json_body.h"

namespace zolt {
namespace {

class BuiltinCatalogue : public ::testing::Environment {
 public:
  // Runs after static initialisation and before the first test, so the tests find a catalogue
  // already published.
  void SetUp() override {
    SampleConfig lists;
    PublishCatalogue(MergeSamples(lists));
  }
};
// Registered while globals are initialised, before the test run starts. GoogleTest takes ownership
// of the environment, so nothing here deletes it.
const auto* const kCatalogue = ::testing::AddGlobalTestEnvironment(new BuiltinCatalogue);

// Writes the texts in the order found, duplicates included, so a comparison also catches a changed
// order or a text reported twice.
std::string Texts(const JSONBody& b) {
  std::string out;
  for (const auto& t : b.texts) out += t.path + "=" + t.text + ";";
  return out;
}

TEST(JSONBodyReader, PathsAndDecodedTexts) {
  struct Case {
    std::string body;
    std::string texts;
  };
  // A member's name is itself a text, listed under the member's own path, which is why user=user
  // comes first. Numbers and null give no text but still count as array elements: in a, null, b
  // the last is tags[2]. A bare top value has the path $, and raw bytes that are not UTF-8 pass
  // unchanged.
  const Case cases[] = {
      {R"("top")", "$=top;"},
      {R"({"user":{"name":"ann","age":3,"tags":["a",null,"b"]}})",
       "user=user;user.name=name;user.name=ann;user.age=age;user.tags=tags;user.tags[0]=a;"
       "user.tags[2]=b;"},
      {R"([{"id":"x"},[1,"y"],"z"])", "[0].id=id;[0].id=x;[1][1]=y;[2]=z;"},
      {R"({"q":"\u003cscript\u003e","k\u0041":"\"\\\/"})",
       "q=q;q=<script>;kA=kA;kA=\"\\/;"},
      // Duplicate keys: both values are there, whichever one the backend reads.
      {R"({"a":"1","a":"2"})", "a=a;a=1;a=a;a=2;"},
      {" {\"a\":\"1\",} // trailing comma and comment\n", "a=a;a=1;"},
      {"{\"x\":\"\xff\xfe\"}", "x=x;x=\xff\xfe;"},
      // A member without a name.
      {R"({"":{"":"v"}})", R"(""=;"".""=;"".""=v;)"},
  };
  for (const auto& c : cases) {
    const JSONBody b = ReadJSONBody(c.body);
    ASSERT_EQ(b.outcome, JSONBody::kRead) << c.body << ": " << b.error;
    EXPECT_EQ(Texts(b), c.texts) << c.body;
  }
}

TEST(JSONBodyReader, InvalidTooDeepAndLongPaths) {
  // Both strings are well-formed apart from their nesting, one level over the bound and exactly on
  // it, so the depth alone decides.
  const std::string deep = std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']');
  const std::string deepest = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  struct Case {
    std::string body;
    JSONBody::Outcome outcome;
  };
  const Case cases[] = {
      {"", JSONBody::kInvalid},
      {"{\"a\":", JSONBody::kInvalid},
      {"{\"a\":1} {\"b\":2}", JSONBody::kInvalid},
      {"a=1&b=2", JSONBody::kInvalid},
      {"{'a':1}", JSONBody::kInvalid},
      {deep, JSONBody::kTooDeep},
      {deepest, JSONBody::kRead},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadJSONBody(c.body).outcome, c.outcome) << c.body;
  }
  // A path is bounded however long the keys.
  const std::string key(300, 'k');
  // Uncut, the inner path would be 300 + 1 + 300 = 601 bytes. The three dots count towards the
  // bound, as the size equals it exactly. The three texts are the outer key, the inner key and the
  // value.
  const JSONBody b = ReadJSONBody("{\"" + key + "\":{\"" + key + "\":\"v\"}}");
  ASSERT_EQ(b.outcome, JSONBody::kRead);
  ASSERT_EQ(b.texts.size(), 3u);
  EXPECT_EQ(b.texts.back().path.size(), kMaxJSONPathBytes);
  EXPECT_TRUE(b.texts.back().path.ends_with("...")) << b.texts.back().path;
}

TEST(JSONBodyReader, ContentTypes) {
  struct Case {
    const char* type;
    bool json;
  };
  // Case, outer spaces and parameters do not matter. The +json suffix counts only in the type
  // itself and needs a non-empty name on each side of the slash before it: application/+json and
  // /+json fail, and so does a suffix found in a parameter.
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {" application/json ", true},
      {"application/vnd.api+json", true},
      {"application/problem+json;v=1", true},
      {"text/x+json", true},
      {"application/jsonp", false},
      {"application/json-seq", false},
      {"+json", false},
      {"/+json", false},
      {"application/+json", false},
      {"text/plain; x=+json", false},
      {"application/x-www-form-urlencoded", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJSONContentType(c.type), c.json) << c.type;
}

// A body that knows whether it was read.
class Body : public RequestBody {
 public:
  explicit Body(std::string bytes) : bytes_(std::move(bytes)) {}
  platform::Result<std::string> ReadAtMost(size_t limit) override {
    // Up to one byte more than the limit comes back, which lets the caller tell a body that just
    // fits from one that is too long: with a limit of 10, a body of 12 bytes gives 11.
    return bytes_.substr(0, limit + 1);
  }

 private:
  std::string bytes_;
};

class JSONCheck : public ::testing::Test {
 protected:
  JSONCheck() {
    auto config = std::make_shared<Configuration>();
    config->Methods = {"GET", "POST", "PUT"};
    config->URLLength = 250;
    config->InspectJSON = true;
    // config_ and ctx.config point to the same object, so a test that switches an option through
    // config_ changes what the next check sees.
    config_ = config;
    ctx.config = config;
    ctx.report = [this](std::string_view vector, std::shared_ptr<InjectionDetector> d,
                        std::shared_ptr<FormSanitizer>, std::string_view) {
      reports.push_back(std::string(vector) + " " + (d ? d->Scope + "=[" + d->Sample + "]" : ""));
    };
    ctx.suspect = [this](std::string_view note) { notes.emplace_back(note); };
  }

  static InspectedRequest Post(std::string type, std::string body, std::string method = "POST") {
    InspectedRequest r;
    r.Method = std::move(method);
    r.RequestURI = r.Path = "/api";
    r.Header.Set("Content-Type", std::move(type));
    r.ContentLength = static_cast<int64_t>(body.size());
    r.Body = std::make_shared<Body>(std::move(body));
    return r;
  }

  std::shared_ptr<Configuration> config_;
  CheckContext ctx;
  std::vector<std::string> reports;
  std::vector<std::string> notes;
};

TEST_F(JSONCheck, Verdicts) {
  const std::string deep = std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']');
  struct Case {
    std::string name;
    InspectedRequest req;
    bool passes;
    std::string report;  // the one report, "" for none
    bool note;           // a suspect note
  };
  // A report names the piece that matched, so 1 union select 2 yields select 2. A body that does
  // not parse is let through with a note even though it holds a script tag. The oversized row has
  // kMaxFormBytes letters plus four bytes of brackets and quotes.
  Case cases[] = {
      {"clean", Post("application/json", R"({"user":{"name":"O'Brien & sons"}})"), true, "",
       false},
      {"nested value", Post("application/json", R"({"a":{"b":[1,{"c":"<script>"}]}})"),
       false, "JSON HTML=[<script]", false},
      {"array element", Post("application/json", R"(["ok","1 union select 2"])"), false,
       "JSON SQL=[select 2]", false},
      {"key holds the attack", Post("application/json", R"({"<script>x":1})"), false,
       "JSON HTML=[<script]", false},
      {"escapes decoded first", Post("application/json", R"({"q":"\u003cscript\u003e"})"), false,
       "JSON HTML=[<script]", false},
      {"+json type with parameters",
       Post("application/vnd.api+json; charset=utf-8", R"({"q":"<script>"})"), false,
       "JSON HTML=[<script]", false},
      {"PUT", Post("application/json", R"({"q":"<script>"})", "PUT"), false,
       "JSON HTML=[<script]", false},
      // The SIMPLE set stays out, as for form values.
      {"simple samples left out", Post("application/json", R"({"u":"a::b"})"), true, "", false},
      {"invalid passes with a note", Post("application/json", "{\"q\":\"<script>\""), true, "",
       true},
      {"too deep is refused", Post("application/json", deep), false, "JSON DEPTH=[depth>64]",
       false},
      {"over the bound is refused",
       Post("application/json", "[\"" + std::string(kMaxFormBytes, 'a') + "\"]"), false, "",
       false},
      {"other types are not read", Post("text/plain", R"({"q":"<script>"})"), true, "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all rows, so leftovers of one row would be counted in the next.
    reports.clear();
    notes.clear();
    const auto s = checkPOST(ctx, c.req);
    EXPECT_EQ(static_cast<bool>(s), c.passes) << (s ? "" : s.error().message());
    EXPECT_EQ(reports, c.report.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{c.report});
    EXPECT_EQ(notes.size(), c.note ? 1u : 0u);
  }
}

TEST_F(JSONCheck, PassingBodyGoesOnByteForByte) {
  // Odd spacing, a line break and an escaped letter are easily lost when JSON is parsed and
  // written out again, so this text shows up a rewrite.
  const std::string body = "{ \"a\" : \"caf\\u00e9\" ,\n \"b\": [1, 2] }";
  auto req = Post("application/json", body);
  const auto sent = req.Body;
  ASSERT_TRUE(checkPOST(ctx, req));
  // Not replaced by a rewritten body: it goes on as it came.
  EXPECT_EQ(req.Body, sent);
  EXPECT_EQ(req.ContentLength, static_cast<int64_t>(body.size()));
  // Post sets no such header; one found here would have been added by a rewrite.
  EXPECT_FALSE(req.Header.Has("Content-Length"));
}

TEST_F(JSONCheck, OffOrWithoutABodyMethodNothingIsRead) {
  auto off = Post("application/json", R"({"q":"<script>"})");
  config_->InspectJSON = false;
  EXPECT_TRUE(checkPOST(ctx, off));
  // Back on, so that the GET below shows the effect of the method alone.
  config_->InspectJSON = true;
  // A GET with a JSON type: its body is the payload check's business.
  auto get = Post("application/json", R"({"q":"<script>"})", "GET");
  const auto s = checkPOST(ctx, get);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "GET method payload should be empty");
  EXPECT_TRUE(reports.empty());
}

// Exclusions name a JSON value by its path; another path still blocks.
TEST_F(JSONCheck, ExclusionsByPath) {
  const Exclusion bio{"", "", "JSON:user.bio", ""};
  ctx.exclusions = {&bio};
  auto exempt = Post("application/json", R"({"user":{"bio":"<script>","name":"ann"}})");
  EXPECT_TRUE(checkPOST(ctx, exempt));
  auto other = Post("application/json", R"({"user":{"bio":"<script>","name":"<script>"}})");
  EXPECT_FALSE(checkPOST(ctx, other));
  // Nothing was cleared between the two checks: the single entry shows that the exempt request
  // reported nothing and that the second was reported for user.name alone.
  EXPECT_EQ(reports, std::vector<std::string>{"JSON HTML=[<script]"});
}

}  // namespace
}  // namespace zolt
