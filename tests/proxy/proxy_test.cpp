/*
 * Drives the request pipeline of a front listener step by step, without a server or a network. A
 * listener is built from an in-memory configuration and a small backend map, Route turns a
 * hand-made request into an Exchange, and the request filter, the upstream preparation and the
 * response filter are then called directly on that Exchange. Route has to come first, because the
 * later steps work on what it stored there. The coroutine steps run on a local io_context until it
 * has no work left, and a flag or a result shows whether they got to their end. The remaining
 * tests check the helpers for pages, request IDs and redirects on their own.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "config/configuration.h"
#include "config/shared_config.h"
#include "http/body.h"
#include "log/log_manager.h"
#include "platform/gzip.h"
#include "proxy/front_listeners.h"
#include "proxy/pipeline.h"
#include "proxy/request_id.h"

namespace zolt {
namespace {

// A listener with its manager and configuration, without a server.
struct Listener {
  // Parent keeps the address of this object's manager, so a copied or moved Listener would hold a
  // zolt that still points at the old one. Use it in place.
  explicit Listener(std::string addr, bool alwaysHTTPS = false) {
    auto config = std::make_shared<Configuration>();
    config->AlwaysHTTPS = alwaysHTTPS;
    manager.Config = std::make_shared<SharedConfig>(config);
    BackAddrsDomains backends;
    // both.example stands under two backends to show which is picked. The IPv6 address is listed
    // with and without brackets, because Route keeps the brackets of a host without a port and
    // drops them when there is one.
    backends.set("10.0.0.1:80", {"shop.example", "both.example"});
    backends.set("10.0.0.2:80", {"both.example", "[::1]", "::1"});
    zolt = NewFrontListener(std::move(addr), backends);
    zolt->Parent = &manager;
  }
  FrontListeners manager;
  std::shared_ptr<FrontListener> zolt;
};

TEST(NewFrontListener, MapsEveryHostNameToItsBackendsInOrder) {
  Listener l("8080");
  // A bare port gets a leading colon, so "8080" becomes ":8080".
  EXPECT_EQ(l.zolt->ListenAddr, ":8080");
  // The backends keep the order in which they were set, and Route relies on it by taking the
  // first.
  EXPECT_EQ(l.zolt->DomainBackAddrs["both.example"],
            (std::vector<std::string>{"10.0.0.1:80", "10.0.0.2:80"}));
  EXPECT_FALSE(l.zolt->isSSL());
  EXPECT_TRUE(Listener("127.0.0.1:443").zolt->isSSL());
  // 8443 ends in 443, so this row shows that the port is compared whole and not by its ending.
  EXPECT_FALSE(Listener("0.0.0.0:8443").zolt->isSSL());
}

TEST(Route, PicksTheFirstBackendByLowerCaseHostWithoutPort) {
  Listener l(":80");
  RequestPipeline pipeline(l.zolt.get(), std::nullopt);
  struct Case {
    std::string host, path, name, backend, finalPath;
  };
  // "Shop.Example:8080" is lower-cased and loses its port before the lookup, and an empty path
  // becomes "/". An unknown host keeps its name but gets an empty backend, whereas "a:b:c", with
  // two colons and no brackets, cannot be split and loses its name too.
  const Case cases[] = {
      {"Shop.Example:8080", "/x", "shop.example", "10.0.0.1:80", "/x"},
      {"both.example", "", "both.example", "10.0.0.1:80", "/"},
      {"[::1]", "/", "[::1]", "10.0.0.2:80", "/"},  // bracketed, no port: kept
      {"[::1]:8080", "/", "::1", "10.0.0.2:80", "/"},
      {"unknown.example", "/", "unknown.example", "", "/"},
      {"a:b:c", "/", "", "", "/"},  // unsplittable
  };
  for (const auto& c : cases) {
    http::Request req;
    req.Host = c.host;
    req.URL.Path = c.path;
    Exchange ex = pipeline.Route(std::make_shared<http::Request>(req));
    // The name has to agree in the URL, the exchange and the Host field, since later steps may
    // read it from different places.
    EXPECT_EQ(ex.request->URL.Host, c.name) << c.host;
    EXPECT_EQ(ex.host, c.name) << c.host;
    EXPECT_EQ(ex.request->Host, c.name) << c.host;
    EXPECT_EQ(ex.backend, c.backend) << c.host;
    EXPECT_EQ(ex.request->URL.Scheme, "http");
    EXPECT_EQ(ex.request->URL.Path, c.finalPath);
  }
  EXPECT_EQ(Listener("1.2.3.4:443").zolt->isSSL(), true);
}

// Only a WebSocket handshake keeps what asks for the switch; every other
// upgrade loses it with the hop-by-hop headers.
TEST(Route, KeepsTheUpgradeOfAWebSocketHandshakeOnly) {
  Listener l(":80");
  RequestPipeline pipeline(l.zolt.get(), std::nullopt);
  struct Case {
    std::vector<std::string> connection;  // the client's "Connection" lines
    std::string upgrade;                  // its "Upgrade" ("" for none)
    int version;
    bool tunnel;
  };
  // The token is looked for in each comma-separated item of each line, without regard to case or
  // surrounding blanks. "upgraded" shows that the whole token must match. A tunnel also needs an
  // Upgrade value of websocket, and the last row fails on the version alone.
  const Case cases[] = {
      {{"Upgrade"}, "websocket", 11, true},
      {{"keep-alive, UPGRADE"}, "WebSocket", 11, true},
      {{"keep-alive", " upgrade "}, "websocket", 11, true},
      {{"Upgrade"}, "h2c", 11, false},
      {{"keep-alive"}, "websocket", 11, false},
      {{"upgraded"}, "websocket", 11, false},
      {{"Upgrade"}, "", 11, false},
      {{"Upgrade"}, "websocket", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upgrade + " over " + std::to_string(c.version) + ", Connection: " +
                 (c.connection.empty() ? "" : c.connection.front()));
    http::Request req;
    req.Host = "shop.example";
    req.URL.Path = "/socket";
    req.Version = c.version;
    // Add keeps the lines apart, as a client would send them; Set would leave just the last one.
    for (const auto& line : c.connection) req.Header.Add("Connection", line);
    if (!c.upgrade.empty()) req.Header.Set("Upgrade", c.upgrade);
    req.Header.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    req.Header.Set("Keep-Alive", "timeout=5");
    Exchange ex = pipeline.Route(std::make_shared<http::Request>(req));
    const http::Header& out = ex.request->Header;
    EXPECT_EQ(ex.upgrade, c.tunnel);
    // An ordinary header that passes in both outcomes. It is set and read with different capitals,
    // so the lookup must ignore case.
    EXPECT_EQ(out.Get("Sec-Websocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
    // Dropped even for a tunnel: the handshake is excepted for Upgrade and Connection, not for the
    // other hop-by-hop headers.
    EXPECT_FALSE(out.Has("Keep-Alive"));
    if (c.tunnel) {
      EXPECT_EQ(out.Get("Upgrade"), c.upgrade);
      // Connection is written anew, not copied: "keep-alive, UPGRADE" goes out as the single value
      // "Upgrade". The Upgrade header, by contrast, keeps the client's own spelling.
      EXPECT_EQ(out.Get("Connection"), "Upgrade");
      EXPECT_EQ(out.Values("Connection")->size(), 1u);
    } else {
      EXPECT_FALSE(out.Has("Upgrade"));
      EXPECT_FALSE(out.Has("Connection"));
    }
  }
}

// A body that may never end cannot be collected whole for rewriting, so its type has to be
// recognised beforehand. Parameters, case and blanks around the type are ignored, but the rest
// must match entirely: "text/event-streams" does not count.
TEST(ResponseFilter, StreamsTheTypesThatMayNeverEnd) {
  struct Case {
    std::string type;
    bool streams;
  };
  const Case cases[] = {
      {"text/event-stream", true},
      {"text/event-stream; charset=utf-8", true},
      {" Text/Event-Stream ;charset=utf-8", true},
      {"application/x-ndjson", true},
      {"text/html", false},
      {"text/event-streams", false},
      {"application/json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStreamingType(c.type), c.streams) << c.type;
}

TEST(UserAgent, ForbiddenCharacters) {
  struct Case {
    std::string ua;
    bool forbidden;
  };
  // The second row gathers punctuation that is allowed. The forbidden rows add one kind each:
  // pipe, backtick, braces, tilde, a control character, DEL and bytes outside ASCII. An empty
  // value passes.
  const Case cases[] = {
      {"Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/120.0", false},
      {"a:b,c+d=e[f]^_@!\"#$%&'*<>?", false},
      {"", false},
      {"curl|sh", true},
      {"x`id`", true},
      {"{}", true},
      {"tilde~", true},
      {"tab\there", true},
      {"del\x7f", true},
      {"caf\xc3\xa9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasForbiddenUserAgentChars(c.ua), c.forbidden) << c.ua;
}

TEST(ModifyResponse, RangedDownloadsAndStaticAssetsKeepTheirBody) {
  struct Case {
    std::string type, ranges, path;
    bool keeps;
  };
  // Two separate reasons keep a body. One is a static extension at the end of the path, whatever
  // the type: ".JS" counts despite its capitals, ".json" is not taken for ".js", and a dot in a
  // directory name does not count. The other is a download type together with Accept-Ranges
  // "bytes"; there the type must match exactly, so a charset parameter is enough to lose it.
  const Case cases[] = {
      {"text/html", "", "/app.JS", true},
      {"text/html", "", "/app.json", false},
      {"text/html", "", "/dir.css/page", false},
      {"text/html", "", "/font.woff2", true},
      {"text/html", "", "/noext", false},
      {"application/octet-stream", "bytes", "/f", true},
      {"application/x-msdos-program", "bytes", "/f", true},
      {"application/octet-stream", "0", "/f", false},
      {"application/octet-stream", "", "/f", false},
      {"application/octet-stream; charset=binary", "bytes", "/f", false},
  };
  for (const auto& c : cases) {
    http::Response res;
    if (!c.type.empty()) res.Header.Set("Content-Type", c.type);
    // An empty string in the table stands for a header that is absent, not for one with an empty
    // value.
    if (!c.ranges.empty()) res.Header.Set("Accept-Ranges", c.ranges);
    EXPECT_EQ(KeepsBody(res, c.path), c.keeps) << c.type << " " << c.ranges << " " << c.path;
  }
}

TEST(UpstreamRequest, ForwardsOneUserAgentLineAndTheClientAddress) {
  Listener l(":80");
  RequestPipeline pipeline(l.zolt.get(), std::nullopt);
  struct Case {
    std::vector<std::string> agents;
    std::vector<std::string> names;  // in order, after the change
    std::string agent;               // the one value left
  };
  // Expected after the client's own headers, in this order.
  const std::vector<std::string> added = {"X-Forwarded-For", "X-Real-Ip", "X-Client-Ip",
                                          "X-Proxy-Active"};
  // With two agents the first one survives in its old place. With none, an empty User-Agent is
  // added behind Accept, ahead of the forwarding headers.
  const Case cases[] = {
      {{"curl/8"}, {"User-Agent", "Accept"}, "curl/8"},
      {{"first/1", "second/2"}, {"User-Agent", "Accept"}, "first/1"},
      {{}, {"Accept", "User-Agent"}, ""},  // an empty value: none is sent
  };
  for (const auto& c : cases) {
    http::Request req;
    req.RemoteAddr = "192.0.2.7:5000";
    for (const auto& a : c.agents) req.Header.Add("User-Agent", a);
    req.Header.Add("Accept", "*/*");
    Exchange ex = pipeline.Route(std::make_shared<http::Request>(req));
    pipeline.PrepareUpstreamRequest(ex);
    const http::Header& out = ex.request->Header;
    std::vector<std::string> names;
    // An entry carries a name once, however many values it has: X-Real-Ip appears once here
    // although ForwardingHeaders finds two values under it. That is why the agent's values are
    // checked separately below.
    for (const auto& e : out.Entries()) names.push_back(e.name);
    auto want = c.names;
    want.insert(want.end(), added.begin(), added.end());
    EXPECT_EQ(names, want) << c.agents.size();
    EXPECT_EQ(*out.Values("User-Agent"), std::vector<std::string>{c.agent});
    // The port 5000 of the peer address has been cut off.
    EXPECT_EQ(out.Get("X-Real-Ip"), "192.0.2.7");
    EXPECT_EQ(out.Get("X-Proxy-Active"), "1");
  }
}

// Takes pointers because the results must land in the caller's variables; these have to live until
// io.run() has returned.
boost::asio::awaitable<void> RunFilter(const RequestPipeline* pipeline, Exchange* ex,
                                       std::optional<Page>* page, bool* done) {
  *page = co_await pipeline->FilterRequest(*ex);
  *done = true;
}

// Runs the request filter to its end (it completes without a backend).
std::optional<Page> Filter(const RequestPipeline& pipeline, Exchange& ex) {
  boost::asio::io_context io;
  std::optional<Page> page;
  bool done = false;
  boost::asio::co_spawn(io, RunFilter(&pipeline, &ex, &page, &done), boost::asio::detached);
  io.run();
  // The detached token discards an exception, and run() also returns when a coroutine is left
  // suspended with no work pending. In both cases done stays false, and this check is what reports
  // it.
  EXPECT_TRUE(done);
  return page;
}

// What the backend is told about the client, and whom the blacklist sees,
// for the X-Forwarded-For a client may send, the peer it comes from and the
// proxies trusted.
TEST(ForwardingHeaders, ClientAddressFromPeerAndForwardedList) {
  const std::vector<std::string> peerTrusted = {"192.0.2.0/24", "10.0.0.0/8"};
  const std::string p = "192.0.2.7";
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    std::string peer;
    std::vector<std::string> sent;  // X-Forwarded-For values from the client
    std::vector<std::string> forwardedFor, realIP;
    std::string clientIP;
    std::string blacklisted;  // an address on the blacklist
    bool blocked;
  };
  const Case cases[] = {
      {"no header", {}, p + ":5000", {}, {p}, {p, p}, p, "", false},
      {"spoofed by an untrusted peer: replaced by the peer", {}, p + ":5000", {"1.2.3.4"}, {p},
       {p, p}, p, "", false},
      {"from a trusted proxy: kept, the peer appended", peerTrusted, p + ":5000", {"1.2.3.4"},
       {"1.2.3.4, " + p}, {"1.2.3.4", "1.2.3.4"}, "1.2.3.4", "", false},
      {"a list over two lines through trusted proxies",
       peerTrusted,
       p + ":5000",
       {"1.2.3.4, 5.6.7.8", "10.0.0.1"},
       {"1.2.3.4, 5.6.7.8, 10.0.0.1, " + p},
       {"5.6.7.8", "5.6.7.8"},
       "5.6.7.8",
       "",
       false},
      {"an empty value names nobody", peerTrusted, p + ":5000", {""}, {p}, {p, p}, p, "", false},
      {"IPv6 peer", {}, "[2001:db8::1]:443", {}, {"2001:db8::1"}, {"2001:db8::1", "2001:db8::1"},
       "2001:db8::1", "", false},
      {"blacklisted forwarded address", peerTrusted, p + ":5000", {"6.6.6.6"}, {}, {}, "6.6.6.6",
       "6.6.6.6", true},
      {"a blacklisted address forged by an untrusted peer", {}, p + ":5000", {"6.6.6.6"}, {p},
       {p, p}, p, "6.6.6.6", false},
      {"blacklisted peer behind a forwarded one", peerTrusted, p + ":5000", {"1.2.3.4"}, {}, {},
       "1.2.3.4", p, true},
  };
  Log().Discard();
  for (const auto& c : cases) {
    auto config = std::make_shared<Configuration>();
    // The method and the URL limit let a plain GET of "/" through, which leaves the blacklist to
    // decide the outcome.
    config->Methods = {"GET"};
    config->URLLength = 250;
    // Without this guard the rows that name no address would put an empty string on the blacklist.
    if (!c.blacklisted.empty()) config->IP.set("Blacklist", {c.blacklisted});
    // An empty list parses to a set that trusts nobody.
    config->trustedProxies = *platform::IPSet::Parse(c.trusted);
    FrontListeners manager;
    manager.Config = std::make_shared<SharedConfig>(config);
    BackAddrsDomains backends;
    backends.set("10.0.0.1:80", {"shop.example"});
    auto listener = NewFrontListener(":80", backends);
    listener->Parent = &manager;
    RequestPipeline pipeline(listener.get(), std::nullopt);

    http::Request req;
    req.Method = "GET";
    req.Host = "shop.example";
    req.URL.Path = "/";
    req.RequestURI = "/";
    req.RemoteAddr = c.peer;
    for (const auto& v : c.sent) req.Header.Add("X-Forwarded-For", v);
    Exchange ex = pipeline.Route(std::make_shared<http::Request>(req));
    // Route already settles the client address, so it can be checked before the filter runs.
    EXPECT_EQ(ex.client.IP, c.clientIP) << c.name;
    // A page means that the proxy answers by itself; an empty result lets the request go on to the
    // backend. The blacklist is held against both the client found and the peer, as the last row
    // shows with an unlisted client behind a listed peer.
    const auto page = Filter(pipeline, ex);
    EXPECT_EQ(page == Page::kBlocked, c.blocked) << c.name;
    // A blocked request is not prepared for a backend, so there are no forwarding headers to look
    // at.
    if (c.blocked) continue;
    EXPECT_FALSE(page.has_value()) << c.name;
    pipeline.PrepareUpstreamRequest(ex);
    const http::Header& out = ex.request->Header;
    EXPECT_EQ(*out.Values("X-Forwarded-For"), c.forwardedFor) << c.name;
    // Two equal values are expected under this name, whereas the forwarded list is joined into a
    // single value.
    EXPECT_EQ(*out.Values("X-Real-Ip"), c.realIP) << c.name;
    EXPECT_EQ(out.Get("X-Client-Ip"), c.clientIP) << c.name;
    EXPECT_EQ(out.Get("X-Proxy-Active"), "1") << c.name;
  }
}

// Runs with and without forced HTTPS, since Strict-Transport-Security is the one header here that
// depends on it.
TEST(ModifyResponseHeaders, RemovesIdentityAndAddsMissingSecurityHeaders) {
  for (bool https : {false, true}) {
    Listener l(":80", https);
    RequestPipeline pipeline(l.zolt.get(), std::nullopt);
    http::Response res;
    // Added in lower case and looked up as "Server" below, so the removal must not depend on
    // spelling.
    res.Header.Add("server", "nginx");
    res.Header.Add("X-Powered-By", "PHP");
    res.Header.Add("X-AspNet-Version", "4");
    res.Header.Add("X-AspNetMvc-Version", "5");
    res.Header.Add("X-Frame-Options", "DENY");
    res.Header.Add("X-Content-Type-Options", "");  // empty counts as missing
    // The backend's value must give way to the proxy's own, leaving one value and not two.
    res.Header.Add("X-Zolt", "old");
    pipeline.ModifyResponseHeaders(*l.zolt->Config(), res);
    for (const char* gone : {"Server", "X-Powered-By", "X-AspNet-Version", "X-AspNetMvc-Version"}) {
      EXPECT_FALSE(res.Header.Has(gone)) << gone;
    }
    EXPECT_EQ(*res.Header.Values("X-Zolt"),
              std::vector<std::string>{"01111010011011110110110001110100"});
    // A security header that the backend filled in is left as it is; the defaults go in where one
    // is missing or empty.
    EXPECT_EQ(res.Header.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.Header.Get("X-XSS-Protection"), "1; mode=block");
    EXPECT_EQ(res.Header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.Header.Get("Referrer-Policy"), "no-referrer");
    // Get returns "" for an absent header, which covers the plain HTTP round. The age is in
    // seconds and comes to 368 days.
    EXPECT_EQ(res.Header.Get("Strict-Transport-Security"), https ? "max-age=31795200" : "");
  }
  // Even with HTTPS forced, a value that the backend chose for itself wins over the default.
  Listener l(":80", true);
  http::Response own;
  own.Header.Set("Strict-Transport-Security", "max-age=1");
  RequestPipeline(l.zolt.get(), std::nullopt).ModifyResponseHeaders(*l.zolt->Config(), own);
  EXPECT_EQ(own.Header.Get("Strict-Transport-Security"), "max-age=1");
}

TEST(PageResponse, NotFoundPageAndBlockingPage) {
  Listener l(":80", true);
  RequestPipeline pipeline(l.zolt.get(), std::nullopt);
  auto config = l.zolt->Config();
  auto notFound = pipeline.PageResponse(Page::kNotFound, *config);
  EXPECT_EQ(notFound->StatusCode, 404);
  const std::string page404 =
      "<!DOCTYPE html>\n<html>\n\t<body>\n\t404 - Not Found\n\t</body>\n</html>\n";
  // The length is given twice, as a number on the response and as a header, and both must equal
  // the size of the text.
  EXPECT_EQ(notFound->ContentLength, static_cast<int64_t>(page404.size()));
  EXPECT_EQ(notFound->Header.Get("Content-Length"), std::to_string(page404.size()));
  EXPECT_EQ(PageText("404 - Not Found"), page404);

  auto blocked = pipeline.PageResponse(Page::kBlocked, *config);
  // The blocking page is delivered as an ordinary 200, unlike the 404 above.
  EXPECT_EQ(blocked->StatusCode, 200);
  EXPECT_EQ(blocked->Header.Get("Content-Type"), "text/html;charset=utf-8");
  EXPECT_EQ(blocked->Header.Get("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_EQ(blocked->Header.Get("Pragma"), "no-cache");
  EXPECT_EQ(blocked->Header.Get("Vary"), "Accept-Encoding");
  // Pages made by the proxy carry this header too when HTTPS is forced, although they did not come
  // from a backend.
  EXPECT_EQ(blocked->Header.Get("Strict-Transport-Security"), "max-age=31795200");
  EXPECT_EQ(blocked->Header.Get("X-Zolt"), "01111010011011110110110001110100");
  // No fixed size is expected, because the page shows an ID or a number whose length varies.
  EXPECT_GT(blocked->ContentLength, 0);

  // Markup stays markup only when it begins as a comment; anything else is escaped.
  EXPECT_EQ(PageText("<!--x--><b>"),
            "<!DOCTYPE html>\n<html>\n\t<body>\n\t<!--x--><b>\n\t</body>\n</html>\n");
  // Both kinds of quote become numeric references. In the case above, the leading "<!--" let the
  // whole text through unchanged, its <b> included.
  EXPECT_EQ(PageText("<b>&'\""),
            "<!DOCTYPE html>\n<html>\n\t<body>\n\t&lt;b&gt;&amp;&#39;&#34;\n\t</body>\n</html>\n");
  // A sample, so it can catch a value out of range but not prove the bounds. The upper one keeps
  // the number to nine digits, which the pattern in the request ID test relies on.
  for (int i = 0; i < 100; ++i) {
    int64_t n = RequestNumber();
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 999999999);
  }
}

// Reads at most 1 MiB. A failed read leaves *out as it was.
boost::asio::awaitable<void> ReadBody(http::Body* body, std::string* out) {
  auto all = co_await http::ReadAll(*body, 1 << 20);
  if (all) *out = std::move(*all);
}

// Runs the read on an io_context of its own. A failed read and an empty body both come back as "",
// so a caller that must tell them apart has to check the length as well.
std::string BodyText(http::Body& body) {
  boost::asio::io_context io;
  std::string out;
  boost::asio::co_spawn(io, ReadBody(&body, &out), boost::asio::detached);
  io.run();
  return out;
}

// The filter changes *res in place, body and header alike; done tells the caller that it got to
// its end.
boost::asio::awaitable<void> RunResponseFilter(const RequestPipeline* pipeline, const Exchange* ex,
                                               http::Response* res, bool* done) {
  co_await pipeline->FilterResponse(*ex, *res);
  *done = true;
}

// A rewritten body goes out framed by its length, whatever framing the
// backend gave it: the header then holds the one length and no
// Transfer-Encoding, each where the backend's header had it or, when it
// had none, after its names. What is read for the rewriting (the coding,
// "Location") is read from the header in any of its places.
TEST(ResponseFilter, RewrittenBodyIsFramedByItsLength) {
  Listener l(":80");
  RequestPipeline pipeline(l.zolt.get(), std::nullopt);
  // The backend's address gives way to the host the client asked for. That makes the text one byte
  // longer, 31 to 32, so passing on the backend's length would cut off the last byte.
  const std::string page = "<p>see http://10.0.0.1:80/a</p>";
  const std::string rewritten = "<p>see http://shop.example/a</p>";
  const std::string plain = "<p>nothing to change</p>";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;  // as the backend sent them
    std::string body;
    bool gzip;                       // body sent packed
    std::string want;                // unpacked body the client gets
    std::vector<std::string> names;  // header names in order, afterwards
    std::string location;            // "Location" afterwards
  };
  const auto len = [](const std::string& s) { return std::to_string(s.size()); };
  // Most rows vary the framing of one text. The 24 bytes of `plain` announced as "024" must go out
  // as "24", two length lines become one, and Transfer-Encoding disappears. A length already
  // present keeps its place, even beside a chunked coding; otherwise it is appended. The last two
  // rows put Location before and after the coding, because both have to be found wherever they
  // stand.
  const Case cases[] = {
      {"length as sent",
       {{"Content-Type", "text/html"}, {"Content-Length", len(plain)}, {"Etag", "x"}},
       plain,
       false,
       plain,
       {"Content-Type", "Content-Length", "Etag"},
       ""},
      {"length of the rewritten body",
       {{"Content-Length", len(page)}, {"Content-Type", "text/html"}},
       page,
       false,
       rewritten,
       {"Content-Length", "Content-Type"},
       ""},
      {"length spelt otherwise",
       {{"Content-Length", "0" + len(plain)}, {"Content-Type", "text/html"}},
       plain,
       false,
       plain,
       {"Content-Length", "Content-Type"},
       ""},
      {"length twice",
       {{"Content-Length", len(plain)}, {"Content-Length", len(plain)}},
       plain,
       false,
       plain,
       {"Content-Length"},
       ""},
      {"chunked",
       {{"Transfer-Encoding", "chunked"}, {"Content-Type", "text/html"}},
       plain,
       false,
       plain,
       {"Content-Type", "Content-Length"},
       ""},
      {"chunked and a length",
       {{"Content-Length", len(plain)}, {"Transfer-Encoding", "chunked"}},
       plain,
       false,
       plain,
       {"Content-Length"},
       ""},
      {"no length",
       {{"Content-Type", "text/html"}},
       plain,
       false,
       plain,
       {"Content-Type", "Content-Length"},
       ""},
      {"packed, location last",
       {{"Content-Encoding", "gzip"},
        {"Content-Type", "text/html"},
        {"Location", "http://10.0.0.1:80/next"}},
       page,
       true,
       rewritten,
       {"Content-Encoding", "Content-Type", "Location", "Content-Length"},
       "http://shop.example/next"},
      {"location first, then the coding",
       {{"Location", "http://10.0.0.1:80/next"}, {"Content-Encoding", "gzip"}},
       page,
       true,
       rewritten,
       {"Location", "Content-Encoding", "Content-Length"},
       "http://shop.example/next"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.Host = "shop.example";
    req.URL.Path = "/page";
    Exchange ex = pipeline.Route(std::make_shared<http::Request>(req));
    // The expected texts depend on this address, so a different choice of backend should stop the
    // test here and not show up as a puzzling body.
    ASSERT_EQ(ex.backend, "10.0.0.1:80");
    http::Response res;
    res.StatusCode = 200;
    res.Request = ex.request;
    for (const auto& [name, value] : c.fields) res.Header.Add(name, value);
    const std::string sent = c.gzip ? platform::Gzip(c.body) : c.body;
    // Starts as -1 in each row, even where a length header is sent, so that the number checked
    // below has to come from the filter.
    res.ContentLength = -1;
    res.Body = std::make_shared<http::StringBody>(sent);
    boost::asio::io_context io;
    bool done = false;
    boost::asio::co_spawn(io, RunResponseFilter(&pipeline, &ex, &res, &done),
                          boost::asio::detached);
    io.run();
    // An exception in the filter is discarded by the detached token and shows up as an unset flag.
    ASSERT_TRUE(done) << c.name;
    ASSERT_TRUE(res.Body) << c.name;
    const std::string got = BodyText(*res.Body);
    std::string unpacked = got;
    if (c.gzip) {
      platform::GunzipFailure failure;
      // The packed bytes are unpacked again for the comparison, since the packed form itself is
      // not what the test fixes.
      auto gunzipped = platform::Gunzip(got, 1 << 20, &failure);
      ASSERT_TRUE(gunzipped) << c.name;
      unpacked = std::move(*gunzipped);
    }
    EXPECT_EQ(unpacked, c.want) << c.name;
    // The length counts the bytes that go out, so for a packed body it is the packed size and not
    // that of the text.
    EXPECT_EQ(res.ContentLength, static_cast<int64_t>(got.size())) << c.name;
    EXPECT_EQ(*res.Header.Values("Content-Length"), std::vector<std::string>{len(got)}) << c.name;
    std::vector<std::string> names;
    for (const auto& e : res.Header.Entries()) {
      // The security headers the filter adds come between; they are another test's.
      if (std::string_view(e.name).starts_with("X-") || e.name == "Referrer-Policy") continue;
      names.push_back(e.name);
    }
    EXPECT_EQ(names, c.names) << c.name;
    // Rows without a Location expect "", which is what Get returns for an absent header.
    EXPECT_EQ(res.Header.Get("Location"), c.location) << c.name;
  }
}

// An ID may have 1 to 128 bytes; 129 is refused. Blanks, control characters, DEL and bytes outside
// ASCII are refused as well, while punctuation such as "-", "/", ":" and "." passes.
TEST(RequestID, SaneIncomingIDs) {
  struct Case {
    std::string id;
    bool sane;
  } const cases[] = {
      {"a", true},
      {"trace-0af3/7:x.y", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {"two words", false},
      {"tab\there", false},
      {"caf\xc3\xa9", false},
      {"del\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SaneRequestID(c.id), c.sane) << c.id;
  // New IDs: 16 hex digits, none repeated over many.
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewRequestID();
    ASSERT_EQ(id.size(), 16u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a full 1000 means that no ID came twice.
  EXPECT_EQ(seen.size(), 1000u);
}

// The ID the route gives a request, what the backend gets and what the
// blocking page shows, by the peer and the X-Request-Id it sends.
TEST(RequestID, KeptFromTrustedProxiesForwardedAndShown) {
  // An incoming ID is kept when the feature is on, the peer is trusted and there is exactly one
  // sane line. "a" and "b" are each sane, but two lines leave it open which one counts, so a new
  // ID is made.
  struct Case {
    std::string name;
    bool on;
    std::string peer;
    std::vector<std::string> sent;
    std::string kept;  // "" for a new one (on), for none (off)
  } const cases[] = {
      {"trusted proxy", true, "10.9.9.9:1", {"abc-1"}, "abc-1"},
      {"untrusted peer", true, "192.0.2.7:1", {"abc-1"}, ""},
      {"trusted, not sane", true, "10.9.9.9:1", {"a b"}, ""},
      {"trusted, two lines", true, "10.9.9.9:1", {"a", "b"}, ""},
      {"trusted, none", true, "10.9.9.9:1", {}, ""},
      {"off", false, "10.9.9.9:1", {"abc-1"}, ""},
  };
  Log().Discard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = std::make_shared<Configuration>();
    config->RequestID = c.on;
    config->trustedProxies = *platform::IPSet::Parse({"10.9.9.9"});
    FrontListeners manager;
    manager.Config = std::make_shared<SharedConfig>(config);
    BackAddrsDomains backends;
    backends.set("10.0.0.1:80", {"shop.example"});
    auto listener = NewFrontListener(":80", backends);
    listener->Parent = &manager;
    RequestPipeline pipeline(listener.get(), std::nullopt);
    http::Request req;
    req.Method = "GET";
    req.Host = "shop.example";
    req.URL.Path = "/p";
    req.RequestURI = "/p";
    req.RemoteAddr = c.peer;
    for (const auto& v : c.sent) req.Header.Add("X-Request-Id", v);
    Exchange ex = pipeline.Route(std::make_shared<http::Request>(req));
    const std::string id = ex.reported.id;
    if (!c.on) {
      EXPECT_EQ(id, "");
    } else if (c.kept.empty()) {
      // A new ID cannot be predicted, so just its length is checked; the lines below then follow
      // the same ID to the backend and onto the page.
      EXPECT_EQ(id.size(), 16u) << id;
    } else {
      EXPECT_EQ(id, c.kept);
    }
    pipeline.PrepareUpstreamRequest(ex);
    // Values returns null for an absent header, so the pointer is tested before it is read.
    const auto* out = ex.request->Header.Values("X-Request-Id");
    if (c.on) {
      ASSERT_TRUE(out);
      // The one ID replaces whatever the client sent, including two lines or a value that was not
      // sane.
      EXPECT_EQ(*out, std::vector<std::string>{id});
    } else if (c.sent.empty()) {
      EXPECT_FALSE(out);
    } else {
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, c.sent);  // as any other header
    }
    // With the feature off, id is empty and the page falls back to a number.
    auto page = pipeline.PageResponse(Page::kBlocked, *config, id);
    const std::string body = page->Body ? BodyText(*page->Body) : "";
    if (c.on) {
      EXPECT_NE(body.find("<p><code>X-ID: " + id + "</code></p>"), std::string::npos) << body;
    } else {
      // Zero, or up to nine digits without a leading zero: the range that PageResponse checks for
      // RequestNumber().
      EXPECT_TRUE(std::regex_search(body, std::regex("<p><code>X-ID: (0|[1-9][0-9]{0,8})</code></p>")))
          << body;
    }
  }
  // A kept ID is text on the page, never markup.
  Listener l(":80");
  RequestPipeline pipeline(l.zolt.get(), std::nullopt);
  // Handed to the page directly, without passing through Route, so the escaping is tested by
  // itself.
  auto page = pipeline.PageResponse(Page::kBlocked, *l.zolt->Config(), "<b>&x");
  const std::string body = BodyText(*page->Body);
  EXPECT_NE(body.find("<p><code>X-ID: &lt;b&gt;&amp;x</code></p>"), std::string::npos) << body;
  // The length must be taken after escaping: the 5 bytes of the ID grow to 15 on the page.
  EXPECT_EQ(page->ContentLength, static_cast<int64_t>(body.size()));
}

TEST(RedirectToHTTPS, KeepsHostPortPathAndQuery) {
  auto req = std::make_shared<http::Request>();
  req->Host = "example.com:8080";
  req->RequestURI = "/a/b?c=d";
  http::ResponsePtr res;
  // The handler completes without suspending; run it to its end.
  boost::asio::io_context io;
  // The handler writes to res through a reference, which is still alive because it runs inside
  // io.run() below. If the coroutine throws, the response handed over is null and the assertion
  // after the run fails.
  boost::asio::co_spawn(io, RedirectToHTTPS(req),
                        [&](std::exception_ptr, http::ResponsePtr r) { res = std::move(r); });
  io.run();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->StatusCode, 301);
  // The scheme changes but the port stays: 8080 is carried over as the client wrote it. Path and
  // query come unchanged from RequestURI.
  EXPECT_EQ(res->Header.Get("Location"), "https://example.com:8080/a/b?c=d");
  EXPECT_EQ(res->Header.Get("Connection"), "close");
  EXPECT_TRUE(res->Close);
  // The redirect does not carry the proxy's own header, unlike the blocking page.
  EXPECT_FALSE(res->Header.Has("X-Zolt"));
}

}  // namespace
}  // namespace zolt
