/*
 * Checks the search of a response for leaked server details and the rewriting of its body.
 * IsFatalLeaking names the marks that make a response unfit to pass, and StripLeaking cuts out
 * smaller traces; both are compared with slower versions that run the expressions over the whole
 * body. ModifyResponseBody puts them together: it unpacks a gzip body, fails on a fatal leak,
 * strips the rest, replaces the backend's address with the public name, adds the CSRF field to
 * forms and packs the result again. The last test covers the gzip reader by itself.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/gzip.h"
#include "rewrite/leaker.h"
#include "rewrite/response_body.h"
#include "support/log_capture.h"

namespace zolt {
namespace {

using testing::LogCapture;
using List = std::vector<std::string>;

// A group counts when all of its marks occur, in the same letter case but not necessarily on the
// same line: "MySQL" alone is harmless, while "MySQL" with "Error" on the next line is fatal. The
// result lists the marks as they are written in the expressions, which is why some end in an
// escaped bracket. No group found gives nullopt, not an empty list.
TEST(Leaker, FatalGroups) {
  struct Case {
    const char* body;
    std::optional<List> want;
  } cases[] = {
      {"<p>MySQL said:</p>\n<p>... much later ... Error 1045</p>", List{"MySQL", "Error"}},
      {"MySQL is fine", std::nullopt},
      {"mysql and error in lower case", std::nullopt},
      {"Access denied for user 'root'@'localhost' (using password: YES)",
       List{"Access denied for user", "using password:"}},
      {"<html><title>Index of /files</title>", List{"<title>Index of /"}},
      {"call mysql_connect('h') here", List{"mysql_connect\\("}},
      {"call mysqli_connect('h')", List{"mysqli_connect\\("}},
      {"MySQL Warning", List{"MySQL", "Warning"}},
      {"SQLSTATE[42000] Warning", List{"SQLSTATE", "Warning"}},
      {"SQLSTATE[42000] Error", List{"SQLSTATE", "Error"}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFatalLeaking(c.body), c.want) << c.body;
}

// Just the matched text goes, and nothing is put in its place: the space between two removed parts
// stays, and "x", a match and "y" leave two spaces. The second value lists the expressions that
// matched, as source text, and is empty when the body was left alone. A match does not run over a
// line feed, so "next" survives in the PHP case.
TEST(Leaker, StripPatterns) {
  struct Case {
    const char* body;
    const char* want;
    List used;
  } cases[] = {
      {"<address>Apache/2.4.29 (Ubuntu) Server at example.com Port 80</address>",
       "<address> </address>",
       {R"(Apache/\d+\.\d+(\.\d+|) \(\w+\))", R"(Server at ([a-zA-Z0-9-\.\:]+) Port \d+)"}},
      {"Apache/2.4 (Unix)!", "!", {R"(Apache/\d+\.\d+(\.\d+|) \(\w+\))"}},
      {"x nginx/1.18.0 (Ubuntu) y", "x  y", {R"(nginx/\d+\.\d+(\.\d+|) \(\w+\))"}},
      {"Fatal error in /var/www/index.php on line 12\nnext",
       "Fatal error \nnext",
       {R"(in .+\.php on line \d+)"}},
      {"Can't connect to MySQL server on 'db.local' (111)",
       " (111)",
       {R"(Can't connect to MySQL server on '(.+)')"}},
      {"mysql_select_db('x') ok", " ok", {R"(mysql_select_db\(.+\))"}},
      {"nothing to see", "nothing to see", {}},
  };
  for (const auto& c : cases) {
    auto [body, used] = StripLeaking(c.body);
    EXPECT_EQ(body, c.want) << c.body;
    EXPECT_EQ(used, c.used) << c.body;
  }
}

// The scan for anchors and the line-by-line stripping must give what every
// expression run over the whole body gives: bodies where anchors are split
// over lines, joined by a removal, repeated more often than the scan keeps
// places for, at the ends of the body, in other case, or among bytes that
// are not UTF-8.
TEST(Leaker, ScanAgreesWithExpressions) {
  // Removals can create new matches. In the body that starts with "ServApache/", cutting out the
  // Apache text joins "Serv" and "er at" into a "Server at ... Port 80" that was not there before.
  // A scan that looked just once at the original body would miss it.
  std::vector<std::string> bodies = {
      "",
      "\n",
      "Apache/2.4.29 (Ubuntu)",
      "x\nApache/2.4.29 (Ubuntu)\n",
      "Apache/2.4.29\n(Ubuntu) Apache/\n2.4 (Unix)",
      "APACHE/2.4.29 (Ubuntu) apache/2.4 (Unix) NGINX/1.1 (x)",
      "ServApache/2.4 (Unix)er at h.example Port 80",
      "Server at Apache/1.2 (Unix)h Port 8\nServer at \nh Port 9",
      "in /a/Apache/2.2 (Win).php on line 5",
      "Warning: mysql_Apache/1.1 (x)connect() and mysql_connect(1)",
      "mysql_select_db(a) mysql_select_db(b)\nmysql_select_db()\nmysql_select_db(c)",
      "Can't connect to MySQL server on 'db' (1) Can't connect to MySQL server on ''",
      "in x.php on line 1 in y.php on line 2\r\nin z.php on line \r\n",
      "in \xff\xfe.php on line 3 \xc3(mysql_connect(\xff)",
      "nginx/1.18.0 (Ubuntu)nginx/1.18.0 (Ubuntu)nginx/1.2 (\xe2\x82\xac)",
      "a\n\n\nServer at 10.0.0.1:80 Port 80\n\n",
      "<TITLE>Index of /x</TITLE> <title>index of /",
      "mysqli_connect('h') MySQL",
      "SQLSTATE Warn ing Err or sqlstate Error",
      "Access denied for user\nusing password: NO",
      "Access denied for use using password:",
  };
  // More places of one anchor than the scan keeps, on one line and on many.
  std::string many, manyLines;
  for (int i = 0; i < 40; ++i) {
    // Each round adds a bare "Apache/" that cannot match and a full one that does, so one line
    // holds 80 places of the anchor and half of them are false starts.
    many += "Apache/ Apache/2." + std::to_string(i) + " (Unix) ";
    manyLines += "in a" + std::to_string(i) + ".php on line " + std::to_string(i) + "\n";
  }
  bodies.push_back(many);
  bodies.push_back(manyLines);

  // Pieces of every expression, cut at every place and put together at
  // random with line feeds and other text between them.
  const std::vector<std::string> pieces = {"Apache/2.4.29 (Ubuntu)",
                                           "Server at bench.example Port 80",
                                           "nginx/1.22.1 (Debian)",
                                           "mysql_connect('db', 'u')",
                                           "mysql_select_db('shop')",
                                           "Warning: mysql_connect()",
                                           "Can't connect to MySQL server on 'db.local'",
                                           "in /var/www/index.php on line 12",
                                           "Access denied for user",
                                           "using password:",
                                           "<title>Index of /",
                                           "mysqli_connect(",
                                           "MySQL",
                                           "Error",
                                           "Warning",
                                           "SQLSTATE",
                                           "<form></form>",
                                           "\n",
                                           " ",
                                           "\xc3\xa9",
                                           "\xff"};
  // A fixed seed makes a failure repeatable. The numbers of mt19937 are laid down by the standard,
  // and taking remainders avoids the library's distributions, whose results may differ between
  // platforms.
  std::mt19937 rng(7);
  for (int n = 0; n < 3000; ++n) {
    std::string body;
    const int count = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < count; ++k) {
      const std::string& p = pieces[rng() % pieces.size()];
      // The cut may fall at either end, so the other piece can also land just before or just after
      // a whole one. It can split the two bytes of a UTF-8 letter too, which gives invalid text.
      const size_t cut = rng() % (p.size() + 1);
      // Most pieces whole, some cut in two with another piece between.
      if (rng() % 3 == 0) {
        // One piece in three is split around another. If the inner piece is removed, the outer one
        // closes up and may match in its turn.
        body += p.substr(0, cut) + pieces[rng() % pieces.size()] + p.substr(cut);
      } else {
        body += p;
      }
    }
    bodies.push_back(body);
  }

  for (const auto& body : bodies) {
    // The scan must agree with the plain expressions on the marks it names and, when stripping, on
    // both the remaining body and the list of expressions used.
    EXPECT_EQ(IsFatalLeaking(body), IsFatalLeakingByExpressions(body)) << body;
    EXPECT_EQ(StripLeaking(body), StripLeakingByExpressions(body)) << body;
  }
}

// A plain body without encoding or CSRF field, which the tests then adapt. The two hosts have
// different lengths, 14 and 12 characters, since with equal lengths the address is not replaced.
ResponseBodyInput Input(std::string body) {
  ResponseBodyInput in;
  in.body = std::move(body);
  in.backendHost = "127.0.0.1:8081";
  in.publicHost = "shop.example";
  return in;
}

TEST(ModifyResponseBody, StripsLogsAndInsertsCSRFFields) {
  LogCapture log;
  // The field goes in front of the closing tag and the tag is matched in lower case, so the first
  // and third forms get one and the form closed by "</FORM>" does not.
  auto in = Input("<p>Apache/2.4.29 (Ubuntu)</p><form a></form><form b></FORM><form c></form>");
  in.isCSRF = true;
  in.csrfField = "<input type=\"hidden\" name=\"tok\" value=\"V\">";
  auto out = ModifyResponseBody(in);
  ASSERT_TRUE(out);
  const std::string field(in.csrfField);
  EXPECT_EQ(out->body,
            "<p></p><form a>" + field + "</form><form b></FORM><form c>" + field + "</form>");
  // The log names the expression that matched and not the text that was removed.
  EXPECT_EQ(log.Count(R"(Striped response body from [Apache/\d+\.\d+(\.\d+|) \(\w+\)] samples)"),
            1);

  // CSRF off in the configuration in force: no field even when one was rendered.
  in.isCSRF = false;
  out = ModifyResponseBody(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body.find("hidden"), std::string::npos);
}

TEST(ModifyResponseBody, GzipBodiesAreUnpackedAndPackedAgain) {
  LogCapture log;
  // The leak and the form are visible only after unpacking, so an untouched or wrongly packed body
  // would fail the checks below. The space before "in" is outside the match and stays at the end.
  auto in = Input(platform::Gzip("<form></form> in /x/a.php on line 3"));
  in.contentEncoding = "gzip";
  in.isCSRF = true;
  in.csrfField = "[T]";
  auto out = ModifyResponseBody(in);
  ASSERT_TRUE(out);
  platform::GunzipFailure f;
  auto plain = platform::Gunzip(out->body, 1 << 20, &f);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "<form>[T]</form> ");

  // Only the exact coding "gzip" counts as packed.
  auto other = Input("MySQL Error");
  // With another coding the body is taken as it stands. This one is really plain text, so the leak
  // in it is found and the response fails.
  other.contentEncoding = "x-gzip";
  EXPECT_FALSE(ModifyResponseBody(other));
  // A list of codings is not unpacked either: the packed bytes are searched as they are, match
  // nothing and come back unchanged.
  auto list = Input(platform::Gzip("fine"));
  list.contentEncoding = "gzip, br";
  auto kept = ModifyResponseBody(list);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body, list.body);
}

TEST(ModifyResponseBody, Failures) {
  LogCapture log;
  std::string packedLeak = platform::Gzip("MySQL Error");
  std::string broken = platform::Gzip(std::string(5000, 'a'));
  // Flips bits in the middle, behind the gzip header. The header is still read, so the error is
  // the one for reading data and not the one for opening the reader.
  broken[broken.size() / 2] ^= 0x55;
  // One byte over the limit once unpacked, though very small when packed: the limit has to hold
  // for the unpacked size.
  std::string bomb = platform::Gzip(std::string(kMaxRewriteBodyBytes + 1, 'a'));
  struct Case {
    const char* name;
    std::string body;
    bool gzip;
    const char* prefix;
  } cases[] = {
      {"plain leak", "Access denied for user x using password: NO", false,
       "Fatal leaking of: [Access denied for user using password:] samples"},
      {"packed leak", packedLeak, true, "Fatal leaking of: [MySQL Error] samples"},
      {"bad header", "not gzip at all", true, "Reader on gzip body: "},
      {"broken data", broken, true, "Read gzip body: "},
      {"truncated", platform::Gzip(std::string(5000, 'b')).substr(0, 30), true, "Read gzip body: "},
      {"too large unpacked", bomb, true, "Read gzip body: "},
  };
  for (const auto& c : cases) {
    auto in = Input(c.body);
    if (c.gzip) in.contentEncoding = "gzip";
    auto out = ModifyResponseBody(in);
    ASSERT_FALSE(out) << c.name;
    // Compares the start of the message alone, as the gzip prefixes end where the particular
    // reason begins. In the leak messages the marks are joined with a space.
    EXPECT_EQ(out.error().message().rfind(c.prefix, 0), 0u)
        << c.name << ": " << out.error().message();
  }
}

TEST(ModifyResponseBody, BackendAddressLeaks) {
  LogCapture log;
  // The address is replaced and the scheme in front of it keeps its letter case. The text with
  // letters in place of dots stays, so the dots of the address count as plain dots and not as
  // wildcards.
  auto in = Input("see http://127.0.0.1:8081/a and HTTP://127.0.0.1:8081/b; 127a0a0a1:8081 stays");
  in.location = "http://127.0.0.1:8081/next";
  auto out = ModifyResponseBody(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body, "see http://shop.example/a and HTTP://shop.example/b; 127a0a0a1:8081 stays");
  // The rewritten header value comes back beside the body in a field of its own, and its
  // replacement is logged separately.
  EXPECT_EQ(out->location, std::optional<std::string>("http://shop.example/next"));
  // One log line for the body although two places were replaced in it.
  EXPECT_EQ(log.Count("Striped host:port BODY leaking shop.example \n"), 1);
  EXPECT_EQ(log.Count("Striped host:port HEADER leaking shop.example \n"), 1);

  // A backend address of the same length as the public name changes nothing.
  auto same = Input("at abc:80");
  same.backendHost = "abc:80";
  same.publicHost = "xyz:90";
  out = ModifyResponseBody(same);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body, "at abc:80");
}

TEST(ModifyResponseBody, BackendAddressFoundInAnyCaseAnywhere) {
  struct Case {
    const char* backend;
    const char* body;
    const char* want;
  };
  // Several bodies hold a false start that overlaps the real match. In "aaapp.internal" the first
  // two letters could each begin the address, but it starts at the third. After a failed try the
  // search must therefore go on at the next byte and not behind the part already compared, or the
  // match would be skipped. Others break off just before the end of the address and must come back
  // unchanged.
  const Case cases[] = {
      {"app.internal:8080", "app.internal:8080", "shop.example"},
      {"app.internal:8080", "at APP.Internal:8080", "at shop.example"},
      {"app.internal:8080", "aaapp.internal:8080/x", "aashop.example/x"},
      {"App.Internal:8080", "<a href=//app.internal:8080>", "<a href=//shop.example>"},
      {"app.internal:8080", "app.internal:808", "app.internal:808"},
      {"app.internal:8080", "app.interna1:8080 app.intern", "app.interna1:8080 app.intern"},
      {"10.0.0.1:81", "10.0.0.10.0.0.1:81", "10.0.0.shop.example"},
      {"10.0.0.1:81", "10.0.0.1:8 10.0.0.1:8", "10.0.0.1:8 10.0.0.1:8"},
      // More places of the address's first byte than a short page is
      // searched by, before the address and around it.
      {"10.0.0.1:81", "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 10.0.0.1:81",
       "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 shop.example"},
      {"10.0.0.1:81", "11111111111111111111111110.0.0.1:81 10.0.0.1:8110.0.0.1:81",
       "111111111111111111111111shop.example shop.exampleshop.example"},
      {"10.0.0.1:81", "1111111111111111111111111110.0.0.1:8",
       "1111111111111111111111111110.0.0.1:8"},
      {"app.internal:8080", ":8080 x.internal:8080 APP.internal:8080",
       ":8080 x.internal:8080 shop.example"},
      {"app.internal:8080", "p.internal:8080", "p.internal:8080"},
      {"a.b.c:8080", "A.B.C:8080", "shop.example"},
      // Letters that case folding pairs with non-ASCII ones: the long s
      // and the Kelvin sign count as "s" and "k", as they always have.
      {"stage:81", "STAGE:81 \xC5\xBFtage:81", "shop.example shop.example"},
      {"k8:81",
       "\xE2\x84\xAA"
       "8:81",
       "shop.example"},
  };
  // Short pages and long ones, which are searched another way.
  const std::string filler(5000, '~');
  for (const auto& c : cases) {
    // The filler contains no character of the addresses, so it makes the page long without adding
    // a place to look at, and it must come back untouched in front of the result. Running each
    // case both ways holds the two searches to the same answers.
    for (const std::string& before : {std::string(), filler}) {
      auto in = Input(before + c.body);
      in.backendHost = c.backend;
      auto out = ModifyResponseBody(in);
      ASSERT_TRUE(out) << c.body;
      EXPECT_EQ(out->body, before + c.want) << c.backend << " in " << c.body << " " << before.size();
    }
  }
}

TEST(Gzip, MembersAndPadding) {
  platform::GunzipFailure f;
  // A gzip stream may consist of several members, and their contents are joined in order.
  auto two = platform::Gunzip(platform::Gzip("ab") + platform::Gzip("cd"), 100, &f);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "abcd");
  // Zero bytes after the last member count as padding and are passed over. Other bytes there, as
  // in the next case, are a data error even though the member before them was complete.
  auto padded = platform::Gunzip(platform::Gzip("ab") + std::string(8, '\0'), 100, &f);
  ASSERT_TRUE(padded);
  EXPECT_EQ(*padded, "ab");
  EXPECT_FALSE(platform::Gunzip(platform::Gzip("ab") + "junk", 100, &f));
  EXPECT_EQ(f, platform::GunzipFailure::Data);
  // Empty input has no header to read, so it fails as a header error and not as an empty result.
  EXPECT_FALSE(platform::Gunzip("", 100, &f));
  EXPECT_EQ(f, platform::GunzipFailure::Header);
}

}  // namespace
}  // namespace zolt
