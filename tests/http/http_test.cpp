/*
 * Tests the HTTP building blocks that need no network: the header container, the request parser
 * and framer, path cleaning, hop-by-hop removal and the splitting of request targets and
 * addresses. Tables pin exact results for chosen inputs, while random tests compare the code with
 * a simple model or a rule written out in the test. The parts lean on one another: Header::Add
 * serves as the reference for what the parser must store, and CleanPath as the reference for
 * IsCleanPath.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "http/clean_path.h"
#include "http/header.h"
#include "http/message.h"
#include "http/hop_by_hop.h"
#include "http/wire.h"

namespace zolt::http {
namespace {

// The first letter and each letter after a dash go to upper case and the rest to lower, so
// "x-xss-protection" gives "X-Xss-Protection". Empty words between dashes are kept, as in
// "-Weird--Name-".
TEST(CanonicalHeaderKey, WritesEachWordCapitalised) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"x-xss-protection", "X-Xss-Protection"},
      {"CONTENT-TYPE", "Content-Type"},
      {"X-Forwarded-For", "X-Forwarded-For"},
      {"te", "Te"},
      {"-weird--name-", "-Weird--Name-"},
      {"bad name", "bad name"},  // not a token: left alone
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(Header, NamesCompareWithoutCaseAndKeepEveryValue) {
  Header h;
  h.Add("x-real-ip", "1.2.3.4");
  h.Add("X-REAL-IP", "5.6.7.8");
  ASSERT_NE(h.Values("X-Real-Ip"), nullptr);
  EXPECT_EQ(*h.Values("x-real-ip"), (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
  // The first Add decides the entry, stored under the canonical name; the second, in another case,
  // only appends a value to it.
  EXPECT_EQ(h.Entries().front().name, "X-Real-Ip");
  h.Set("X-Real-IP", "9.9.9.9");
  EXPECT_EQ(*h.Values("X-Real-Ip"), std::vector<std::string>{"9.9.9.9"});
  h.Del("x-real-ip");
  EXPECT_FALSE(h.Has("X-Real-Ip"));
  // Get gives an empty string for an absent name, so telling absent from empty takes Has or
  // Values.
  EXPECT_EQ(h.Get("X-Real-Ip"), "");
}

// The setters for canonical names find the entries the others made from
// names in any case.
TEST(Header, CanonicalSettersMeetNamesAddedInAnyCase) {
  Header h;
  h.Add("x-real-ip", "1");
  h.AddCanonical("X-Real-Ip", "2");
  EXPECT_EQ(*h.Values("X-REAL-IP"), (std::vector<std::string>{"1", "2"}));
  h.SetCanonical("X-Real-Ip", "3");
  EXPECT_EQ(*h.Values("x-real-ip"), std::vector<std::string>{"3"});
  // An entry that exists with an empty value counts as empty: the next call fills it in place
  // instead of adding a second one.
  h.Add("referrer-policy", "");
  h.SetIfEmptyCanonical("Referrer-Policy", "no-referrer");
  h.SetIfEmptyCanonical("X-Frame-Options", "SAMEORIGIN");
  // The name now has a value, so this call must change nothing and SAMEORIGIN stays.
  h.SetIfEmptyCanonical("X-Frame-Options", "DENY");
  EXPECT_EQ(h.Get("referrer-policy"), "no-referrer");
  EXPECT_EQ(h.Get("X-Frame-Options"), "SAMEORIGIN");
  ASSERT_EQ(h.Entries().size(), 3u);
  // Index 1 shows that filling the empty value kept the entry's position, behind X-Real-Ip and
  // before X-Frame-Options.
  EXPECT_EQ(h.Entries()[1].name, "Referrer-Policy");
}

TEST(Header, LooksUpANameInAnyCaseButOnlyItsOwn) {
  Header h;
  h.Add("X-AspNet-Version", "4");  // stored as X-Aspnet-Version
  h.Add("Accept", "a");            // same length as a few names looked up below
  h.Add("bad name", "b");          // not a token: kept and matched as written
  struct Case {
    const char* name;
    const char* want;  // nullptr: absent
  };
  // The absent names come close on purpose: "X-Aspnet-Versiom" has the right length and differs in
  // its last letter, "Cookie" is as long as "Accept", and "Accep" is a prefix of it. A name that
  // is not a token matches only in its exact case, since it has no canonical form to fold to.
  const Case cases[] = {
      {"X-Aspnet-Version", "4"},
      {"X-AspNet-Version", "4"},
      {"x-aspnet-version", "4"},
      {"X-ASPNET-VERSION", "4"},
      {"X-Aspnet-Versiom", nullptr},
      {"X-Aspnet_Version", nullptr},
      {"accept", "a"},
      {"ACCEPT", "a"},
      {"Cookie", nullptr},
      {"Accep", nullptr},
      {"bad name", "b"},
      {"Bad Name", nullptr},
      {"BAD NAME", nullptr},
  };
  for (const auto& c : cases) {
    const auto* v = h.Values(c.name);
    if (!c.want) {
      EXPECT_EQ(v, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(*v, std::vector<std::string>{c.want}) << c.name;
  }
  // Set under another spelling must replace the value inside the existing entry, so it is still
  // first after the removal of Accept.
  h.Set("x-aspnet-VERSION", "5");
  h.Del("ACCEPT");
  ASSERT_EQ(h.Entries().size(), 2u);
  EXPECT_EQ(h.Entries()[0].name, "X-Aspnet-Version");
  EXPECT_EQ(*h.Values("X-Aspnet-Version"), std::vector<std::string>{"5"});
  EXPECT_EQ(h.Entries()[1].name, "bad name");
}

// Random changes and lookups, in random case, against a plain list of
// canonical names: with more names than the header's filter has bits, with
// removals and copies, every lookup must find what the list holds.
TEST(Header, LookupsAgreeWithAPlainListThroughRandomChanges) {
  std::vector<std::string> pool = {"Host", "Te", "Cookie", "X-Aspnet-Version", "bad name", "A",
                                   "Content-Length", "Content-Type"};
  for (int i = 0; i < 90; ++i) pool.push_back("X-N" + std::to_string(i * 7));
  // A fixed seed repeats the same sequence on each run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(12345);
  // Gives each letter a random case. For tokens this still names the same entry, but "bad name" is
  // not folded, so each of its spellings is an entry of its own in both the header and the model.
  const auto anyCase = [&rng](std::string name) {
    for (char& c : name)
      if (rng() % 2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      else c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  };
  using Model = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // The model is a list of pairs and not a map because the order of entries is compared at the
  // end.
  Header h;
  Model model;
  // Linear search by canonical name. The iterator it returns is valid only until the model next
  // grows or shrinks, which is why the probe below searches again.
  const auto entryOf = [](Model& m, const std::string& name) {
    const std::string key = CanonicalHeaderKey(name);
    return std::find_if(m.begin(), m.end(), [&key](const auto& e) { return e.first == key; });
  };
  for (int step = 0; step < 20000; ++step) {
    const std::string& base = pool[rng() % pool.size()];
    const std::string name = anyCase(base);
    const std::string value = std::to_string(step);
    auto it = entryOf(model, name);
    // Of seven equally likely outcomes, two add or set, two delete, one adds through the canonical
    // call, one sometimes copies and one does nothing. With about as many removals as insertions,
    // names keep coming and going instead of filling the header once.
    switch (rng() % 7) {
      case 0:
        h.Add(name, value);
        if (it == model.end()) model.push_back({CanonicalHeaderKey(name), {value}});
        else it->second.push_back(value);
        break;
      case 1:
        h.Set(name, value);
        if (it == model.end()) model.push_back({CanonicalHeaderKey(name), {value}});
        else it->second = {value};
        break;
      case 2:
      case 3:
        h.Del(name);
        if (it != model.end()) model.erase(it);
        break;
      case 4:
        // AddCanonical takes the name as given, so the unaltered pool name is used and must
        // already be canonical.
        if (platform::IsCanonicalHeaderKey(base)) {
          h.AddCanonical(base, value);
          // The earlier search was for the name in random case. This one is for the name really
          // added, so the two must not be mixed up.
          it = entryOf(model, base);
          if (it == model.end()) model.push_back({base, {value}});
          else it->second.push_back(value);
        }
        break;
      case 5:
        // About one step in 350 replaces the header with a copy of itself, some 57 times in 20000
        // steps, so later lookups also run on copied state.
        if (rng() % 50 == 0) h = Header(h);
        break;
      default:
        break;
    }
    // The probe is drawn independently of the change just made, so damage to an unrelated entry
    // shows up too.
    const std::string probe = anyCase(pool[rng() % pool.size()]);
    const auto want = entryOf(model, probe);
    const HeaderValues* got = h.Values(probe);
    if (want == model.end()) {
      ASSERT_EQ(got, nullptr) << probe << " at step " << step;
    } else {
      ASSERT_NE(got, nullptr) << probe << " at step " << step;
      ASSERT_EQ(*got, want->second) << probe << " at step " << step;
    }
  }
  // Removals must close the gap without reordering, and a name added again after its removal goes
  // to the end, as in the model.
  ASSERT_EQ(h.Entries().size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) EXPECT_EQ(h.Entries()[i].name, model[i].first);
}

TEST(Header, ValuesBeyondTheFirstSurviveChangesAndCopies) {
  Header h;
  h.Add("A", "1");
  h.Add("B", "x");
  h.Add("A", "2");
  h.Add("A", "3");
  h.Add("C", "y");
  EXPECT_EQ(*h.Values("A"), (std::vector<std::string>{"1", "2", "3"}));

  // The copy is taken while A has three values; the Set and Add on the original that follow must
  // not reach it.
  Header copy = h;
  h.Set("A", "only");
  EXPECT_EQ(*h.Values("A"), std::vector<std::string>{"only"});
  h.Add("A", "again");  // after Set, the earlier values must not come back
  EXPECT_EQ(*h.Values("A"), (std::vector<std::string>{"only", "again"}));
  EXPECT_EQ(*copy.Values("A"), (std::vector<std::string>{"1", "2", "3"}));

  h.Del("B");  // an entry in the middle: the others keep order and values
  ASSERT_EQ(h.Entries().size(), 2u);
  EXPECT_EQ(h.Entries()[0].name, "A");
  EXPECT_EQ(h.Entries()[1].name, "C");
  EXPECT_EQ(*h.Values("C"), std::vector<std::string>{"y"});

  // Walking the moved header gives the values grouped by name and not in the order added: B came
  // between A=1 and A=2, yet all of A is listed first.
  Header moved = std::move(copy);
  std::vector<std::string> seen;
  for (const auto& e : moved.Entries())
    for (const auto& v : e.values) seen.push_back(e.name + "=" + v);
  EXPECT_EQ(seen, (std::vector<std::string>{"A=1", "A=2", "A=3", "B=x", "C=y"}));

  // A default HeaderValues must be usable as an empty range and accept a first value without
  // belonging to a header.
  HeaderValues none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
  none.push_back("first");
  EXPECT_EQ(none, std::vector<std::string>{"first"});
}

// Names the parser recognises are filed under their canonical form without
// working it out again, so they must come out as Add files them: in any
// case, with Beast's own spellings that are not canonical ("ETag", "TE"),
// and lines of one name in different cases sharing one entry with the
// names the parser does not know.
TEST(Parser, FilesEveryNameAsAddDoes) {
  // Thirteen lines make ten entries, because three names come twice in different case. They mix
  // names Beast knows with names it does not, and the position of "ETAG" is relied on below.
  const std::pair<std::string, std::string> lines[] = {
      {"host", "x"},
      {"ETAG", "\"1\""},
      {"www-authenticate", "Basic"},
      {"te", "trailers"},
      {"DNT", "1"},
      {"content-md5", "m"},
      {"X-Forwarded-For", "1"},
      {"x-forwarded-FOR", "2"},
      {"x-unknown-name", "u"},
      {"X-UNKNOWN-NAME", "v"},
      {"Accept", "a"},
      {"aCCEPT", "b"},
      {"sec-websocket-key", "k"},
  };
  std::string head = "GET / HTTP/1.1\r\n";
  // Built with Add from the same lines, so the expected names, values and order come from the
  // container itself.
  Header want;
  for (const auto& [name, value] : lines) {
    head += name + ": " + value + "\r\n";
    want.Add(name, value);
  }
  // The blank line ends the header section; without it the parser would wait for more and
  // is_header_done would be false.
  head += "\r\n";
  wire::Parser<true> parser;
  boost::system::error_code ec;
  // The bytes are fed through Beast's basic_parser, which reports each field to the derived
  // parser, and that fills parser.header.
  boost::beast::http::basic_parser<true>& base = parser;
  base.put(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(parser.is_header_done());
  const auto& got = parser.header.Entries();
  ASSERT_EQ(got.size(), want.Entries().size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want.Entries()[i].name);
    EXPECT_EQ(got[i].values, want.Entries()[i].values) << got[i].name;
  }
  // Beast spells this name "ETag", so the check shows that the canonical spelling is stored and
  // not Beast's.
  EXPECT_EQ(got[1].name, "Etag");
  EXPECT_EQ(*parser.header.Values("x-forwarded-for"), (std::vector<std::string>{"1", "2"}));
}

TEST(FrameRequest, WritesTheRequestLineHostFieldsAndFraming) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    // Writes the "?" even when the query is empty: an empty path with this set is sent as "/?".
    bool forceQuery;
    const char* host;  // "" : the URL's host is sent
    int64_t length;    // with a body when non-zero
    // A field name to leave out of the head; extra below is ready-made text placed after the
    // copied fields.
    const char* skip;
    const char* extra;
    const char* want;
  };
  // The length picks the framing line: 12 gives "Content-Length: 12" and -1 gives chunked. A
  // length of 0 gives no line for GET but "Content-Length: 0" for POST.
  const Case cases[] = {
      {"GET", "/search", "q=a+b&p=2", false, "shop.example", 0, "", "",
       "GET /search?q=a+b&p=2 HTTP/1.1\r\nHost: shop.example\r\nAccept: */*\r\n"
       "Cookie: a=1\r\nCookie: b=2\r\n\r\n"},
      {"GET", "", "", true, "", 0, "Cookie", "X-Extra: 1\r\n",
       "GET /? HTTP/1.1\r\nHost: url.example\r\nAccept: */*\r\nX-Extra: 1\r\n\r\n"},
      {"POST", "/form", "", false, "shop.example", 0, "", "",
       "POST /form HTTP/1.1\r\nHost: shop.example\r\nAccept: */*\r\nCookie: a=1\r\n"
       "Cookie: b=2\r\nContent-Length: 0\r\n\r\n"},
      {"PUT", "/up", "", false, "shop.example", 12, "Cookie", "",
       "PUT /up HTTP/1.1\r\nHost: shop.example\r\nAccept: */*\r\nContent-Length: 12\r\n\r\n"},
      {"POST", "/up", "", false, "shop.example", -1, "Cookie", "",
       "POST /up HTTP/1.1\r\nHost: shop.example\r\nAccept: */*\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
  };
  // One set of fields serves all rows. Its Content-Length, Transfer-Encoding and Connection must
  // not reach the output: a stale "99" next to the framer's own length would make the message
  // ambiguous. The two cookies must stay separate lines.
  Header fields;
  fields.Add("Accept", "*/*");
  fields.Add("User-Agent", "");  // empty: none is sent
  fields.Add("Content-Length", "99");
  fields.Add("Cookie", "a=1");
  fields.Add("Transfer-Encoding", "chunked");
  fields.Add("Connection", "close");
  fields.Add("Cookie", "b=2");
  for (const auto& c : cases) {
    Request req;
    req.Method = c.method;
    req.URL.Host = "url.example";
    req.URL.Path = c.path;
    req.URL.RawQuery = c.query;
    req.URL.ForceQuery = c.forceQuery;
    req.Host = c.host;
    req.ContentLength = c.length;
    // Only the head is compared, so the body's four bytes need not match the declared length,
    // which comes from ContentLength.
    if (c.length != 0) req.Body = std::make_shared<StringBody>("body");
    const auto out = wire::FrameRequest(req, fields, c.skip, c.extra);
    EXPECT_EQ(out.head, c.want) << c.method << " " << c.path;
    // Zero means kNone even for POST, whose head still carries "Content-Length: 0": there are no
    // body bytes to frame.
    EXPECT_EQ(out.framing, c.length > 0   ? wire::Framing::kLength
                           : c.length < 0 ? wire::Framing::kChunked
                                          : wire::Framing::kNone);
  }
}

TEST(CleanPath, RemovesDotsAndRepeatedSlashesKeepingATrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A trailing slash survives only if it was sent: "/a/b/.." becomes "/a" but "/a/b/../" becomes
  // "/a/". Going up from the root stays there, so "/../../x" is "/x", and a missing leading slash
  // is added.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//a/../b", "/b"},
      {"/a/./b/", "/a/b/"},
      {"/../../x", "/x"},
      {"/a//b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/clean/path", "/clean/path"},
      {"a/b", "/a/b"},
      {"/%2e%2e/x", "/%2e%2e/x"},  // escaped dots are plain text
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// The router asks IsCleanPath first and cleans only what it refuses: the
// two must agree on every path, the tricky ones and random ones alike.
TEST(CleanPath, IsCleanPathAgreesWithCleaning) {
  // Dots are special only when "." or ".." is a whole segment, so "/a..", "/..a" and "/..." are
  // clean while "/a/." is not. The empty path is not clean, since cleaning turns it into "/".
  const char* const tricky[] = {"",    "/",    "//",   "/.",    "/..",  "/./",   "/../", "/a/.",
                                "/a.", "/.a",  "/..a", "/a..",  "/a/",  "/a//",  "a",    "a/",
                                "/...", "/a/..b", "/a/b.", "/./a", "/a/./"};
  for (const char* p : tricky) EXPECT_EQ(IsCleanPath(p), CleanPath(p) == p) << p;
  std::mt19937 rng(7);
  // Slash and dot are listed twice, a third of the draws each, so short strings often hold
  // repeated slashes and dot segments.
  const char alphabet[] = {'/', '/', '.', '.', 'a', 'b'};
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    const size_t n = rng() % 9;
    for (size_t k = 0; k < n; ++k) p.push_back(alphabet[rng() % sizeof alphabet]);
    ASSERT_EQ(IsCleanPath(p), CleanPath(p) == p) << p;
  }
}

TEST(ReverseProxyHeaders, HopByHopHeadersGoIncludingThoseNamedInConnection) {
  Header h;
  // Names listed in Connection are removed too, over several lines and without regard to case:
  // "x-other" must take out X-Other.
  h.Add("Connection", "close, X-Secret");
  h.Add("Connection", "x-other");
  h.Add("X-Secret", "s");
  h.Add("X-Other", "o");
  // None of these is named in Connection, so they must go on the strength of the fixed list alone.
  for (const char* name :
       {"Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
        "Trailer", "Transfer-Encoding", "Upgrade"}) {
    h.Add(name, "v");
  }
  h.Add("X-Kept", "k");
  RemoveHopByHopHeaders(h);
  ASSERT_EQ(h.Entries().size(), 1u);
  EXPECT_EQ(h.Entries().front().name, "X-Kept");
}

TEST(RequestTarget, SplitsOriginAbsoluteAndAuthorityForms) {
  struct Case {
    std::string target;
    const char* method;
    bool ok;
    const char* host;
    std::string path;
    std::string query;
    std::string requestURI;
  };
  // The method matters for the authority form: "shop.example:443" is accepted for CONNECT, with
  // the whole text as host and an empty path. User information before "@" is dropped from the
  // host, and IPv6 brackets are kept.
  const Case cases[] = {
      {"/a/b?x=1&y=%20", "GET", true, "", "/a/b", "x=1&y=%20", "/a/b?x=1&y=%20"},
      {"/p?", "GET", true, "", "/p", "", "/p?"},
      {"http://Example.com:8080/q?z", "GET", true, "Example.com:8080", "/q", "z", "/q?z"},
      {"http://h", "GET", true, "h", "", "", "/"},
      {"http://h?a=|", "GET", true, "h", "", "a=|", "/?a=|"},
      {"http://user:pw@h:81/p", "GET", true, "h:81", "/p", "", "/p"},
      {"http://[::1]:8080/{x}?q=\"x\"", "GET", true, "[::1]:8080", "/{x}", "q=\"x\"",
       "/{x}?q=\"x\""},
      {"*", "OPTIONS", true, "", "*", "", "*"},
      {"shop.example:443", "CONNECT", true, "shop.example:443", "", "", "/"},
      {"[::1]:443", "CONNECT", true, "[::1]:443", "", "", "/"},
      // Every character but controls and the blank, as received.
      {"/?q=a|b&r=a^b&s={x}&t=`x`&u=[1]&ids[]=1", "GET", true, "", "/",
       "q=a|b&r=a^b&s={x}&t=`x`&u=[1]&ids[]=1", "/?q=a|b&r=a^b&s={x}&t=`x`&u=[1]&ids[]=1"},
      {"/?q=<x>&r=\"x\"&s=a\\b", "GET", true, "", "/", "q=<x>&r=\"x\"&s=a\\b",
       "/?q=<x>&r=\"x\"&s=a\\b"},
      {"/caf\xc3\xa9?q=\xc3\xa9", "GET", true, "", "/caf\xc3\xa9", "q=\xc3\xa9",
       "/caf\xc3\xa9?q=\xc3\xa9"},
      {"/a|b", "GET", true, "", "/a|b", "", "/a|b"},
      // The query is never looked into; the path must decode.
      {"/?a=%zz&v=abc%4&q=100%", "GET", true, "", "/", "a=%zz&v=abc%4&q=100%",
       "/?a=%zz&v=abc%4&q=100%"},
      {"/p%zz", "GET", false, "", "", "", ""},
      {"/p%4", "GET", false, "", "", "", ""},
      {"/100%?q=1", "GET", false, "", "", "", ""},
      {"/a%2Fb%3c", "GET", true, "", "/a%2Fb%3c", "", "/a%2Fb%3c"},
      // "#" stays where it was sent.
      {"/a#b?c#d", "GET", true, "", "/a#b", "c#d", "/a#b?c#d"},
      {"/?q=1#frag", "GET", true, "", "/", "q=1#frag", "/?q=1#frag"},
      {"no-slash", "GET", false, "", "", "", ""},
      {"/bad path", "GET", false, "", "", "", ""},
      {"/tab\there", "GET", false, "", "", "", ""},
      {"/del\x7f", "GET", false, "", "", "", ""},
      {"", "GET", false, "", "", "", ""},
      {"http://h#f/p", "GET", false, "", "", "", ""},
      {"http://h|x/p", "GET", false, "", "", "", ""},
      {"shop.example:443/p", "CONNECT", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto u = ParseRequestTarget(c.target, c.method);
    // Asserted, not merely expected, because the checks below dereference the result.
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->RequestURI(), c.requestURI);
  }
}

// Any mix of characters: a target is refused exactly when it holds a
// control character or a blank or its path has an escape that does not
// decode, and an origin-form target comes back byte for byte.
TEST(RequestTarget, AcceptsEveryTargetWithoutControlsAndKeepsItsBytes) {
  std::string alphabet = "/?aZ09-._~!$&'()*+,;=:@%#[]{}|\\^`<>\"\x7f\x80\xc3\xa9\xff \t\r\n";
  // Appended separately because a string built from a literal ends at the first null character.
  alphabet.push_back('\0');
  std::mt19937 rng(7);
  for (int i = 0; i < 50000; ++i) {
    std::string t = "/";
    const int len = static_cast<int>(rng() % 14);
    for (int k = 0; k < len; ++k) t += alphabet[rng() % alphabet.size()];
    // The path ends at the first "?" or, when there is none, at the end of the target, since
    // substr accepts npos as a length. A "#" does not end it.
    const std::string path = t.substr(0, t.find('?'));
    bool want = true;
    // Read as unsigned so that bytes from 0x80 up, negative where char is signed, count as above
    // 0x20 and are accepted.
    for (unsigned char c : t) want = want && c > 0x20 && c != 0x7f;
    // Each "%" in the path needs two hex digits after it. In "/p%4" it stands at index 2 and the
    // size is 4, so at + 2 is out of range and the target is refused. The query is not examined.
    for (size_t at = path.find('%'); want && at != std::string::npos; at = path.find('%', at + 1))
      want = at + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[at + 1])) &&
             std::isxdigit(static_cast<unsigned char>(path[at + 2]));
    auto got = ParseRequestTarget(t);
    ASSERT_EQ(got.has_value(), want) << t;
    if (!want) continue;
    EXPECT_EQ(got->Path, path) << t;
    // Byte for byte includes a bare "?" at the end: "/p?" has an empty query but must not come
    // back as "/p".
    EXPECT_EQ(got->RequestURI(), t) << t;
  }
}

// The host comes back without brackets, and an address with no port gives an empty string. A bare
// "::1" is such a case: without brackets its last colon must not be taken for the start of a port.
TEST(HostOfAddr, TakesTheHostPart) {
  struct Case {
    const char* addr;
    const char* host;
  };
  const Case cases[] = {
      {"127.0.0.1:5555", "127.0.0.1"}, {"[::1]:80", "::1"}, {"nohost", ""}, {"::1", ""}};
  for (const auto& c : cases) EXPECT_EQ(HostOfAddr(c.addr), c.host) << c.addr;
}

}  // namespace
}  // namespace zolt::http
