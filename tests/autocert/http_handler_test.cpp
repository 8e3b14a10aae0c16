#include "autocert/http_handler.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "autocert/dir_cache.h"
#include "autocert/manager.h"
#include "http/body.h"
#include "testing.h"

namespace zolt::autocert {
namespace {

struct Answer {
  int status = 0;
  std::string body;
  std::string location;
  std::string contentType;
};

boost::asio::awaitable<Answer> exchange(http::Handler h, http::RequestPtr req) {
  auto res = co_await h(std::move(req));
  Answer a;
  a.status = res->StatusCode;
  a.location = res->Header.Get("Location");
  a.contentType = res->Header.Get("Content-Type");
  if (res->Body) {
    auto body = co_await http::ReadAll(*res->Body, 1 << 20);
    if (body) a.body = std::move(*body);
  }
  co_return a;
}

Answer call(const http::Handler& h, const std::string& method, const std::string& host,
            const std::string& target) {
  auto req = std::make_shared<http::Request>();
  req->Method = method;
  req->Host = host;
  req->RequestURI = target;
  req->URL = *http::ParseRequestTarget(target);
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, exchange(h, req), boost::asio::use_future);
  io.run();
  return fut.get();
}

class HTTPHandlerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> newManager() {
    auto m = std::make_unique<Manager>();
    m->Prompt = AcceptTOS;
    m->Cache = std::make_shared<DirCache>(tmp.path() + "/certs");
    return m;
  }
  testing::TempDir tmp;
};

TEST_F(HTTPHandlerTest, ChallengeAnswers) {
  auto placer = newManager();
  placer->putHTTPToken(Context::Background(), "/.well-known/acme-challenge/tok1", "tok1.thumb");
  auto server = newManager();
  server->HostPolicy = HostWhitelist({"a.example", "a.example:8080"});
  http::Handler fallback = [](http::RequestPtr) -> boost::asio::awaitable<http::ResponsePtr> {
    co_return http::EmptyResponse(204);
  };
  http::Handler h = server->HTTPHandler(fallback);

  struct Case {
    const char* name;
    std::string host, target;
    int status;
    std::string body;
  } cases[] = {
      {"token placed by another manager", "a.example", "/.well-known/acme-challenge/tok1", 200,
       "tok1.thumb"},
      {"Host with port as received", "a.example:8080", "/.well-known/acme-challenge/tok1", 200,
       "tok1.thumb"},
      {"unknown token", "a.example", "/.well-known/acme-challenge/nope", 404,
       "acme/autocert: certificate cache miss\n"},
      {"host refused", "b.example", "/.well-known/acme-challenge/tok1", 403,
       "acme/autocert: host not configured\n"},
      {"host compared exactly", "A.example", "/.well-known/acme-challenge/tok1", 403,
       "acme/autocert: host not configured\n"},
      {"other paths go to the fallback", "b.example", "/.well-known/acme-challenge", 204, ""},
  };
  for (const auto& c : cases) {
    Answer a = call(h, "GET", c.host, c.target);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    bool text = c.status == 403 || c.status == 404;
    EXPECT_EQ(a.contentType, text ? "text/plain; charset=utf-8" : "") << c.name;
  }
}

TEST_F(HTTPHandlerTest, WithoutCacheTheMissNamesThePath) {
  Manager m;
  m.Prompt = AcceptTOS;
  Answer a = call(m.HTTPHandler(), "GET", "a.example", "/.well-known/acme-challenge/x");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "acme/autocert: no token at \"/.well-known/acme-challenge/x\"\n");
}

TEST_F(HTTPHandlerTest, MountingTheHandlerLetsVerifyOfferHttp01) {
  testing::TestCA ca;
  auto fake = std::make_shared<testing::FakeAcme>(ca);
  fake->authzStatus = "pending";
  fake->offeredChallenges = {"http-01"};
  fake->validatingTypes = {"http-01"};
  auto m = newManager();
  m->Client = fake;
  auto client = m->acmeClient(Context::Background());
  ASSERT_TRUE(client);
  auto before = m->verify(Context::Background(), **client, "a.example");
  ASSERT_FALSE(before);
  EXPECT_EQ(
      before.error().message(),
      "acme/autocert: unable to authorize \"a.example\"; tried [\"tls-sni-02\" \"tls-sni-01\"]");
  (void)m->HTTPHandler();
  EXPECT_TRUE(m->verify(Context::Background(), **client, "a.example"));
  EXPECT_EQ(fake->accepted, std::vector<std::string>{"http-01"});
}

TEST(HandleHTTPRedirect, GetAndHeadGoToHTTPS) {
  struct Case {
    std::string method, host, target;
    int status;
    std::string location, body;
  } cases[] = {
      {"GET", "a.example:8080", "/p/q?x=1&y", 302, "https://a.example:443/p/q?x=1&y", ""},
      {"HEAD", "a.example", "/", 302, "https://a.example/", ""},
      {"GET", "[::1]:80", "/a%20b?", 302, "https://[::1]:443/a%20b?", ""},
      {"POST", "a.example", "/form", 400, "", "Use HTTPS\n"},
      {"PUT", "a.example:8080", "/", 400, "", "Use HTTPS\n"},
  };
  http::Handler h = handleHTTPRedirect;
  for (const auto& c : cases) {
    Answer a = call(h, c.method, c.host, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.location, c.location) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
}

TEST(StripPort, OnlyAHostWithAPortChanges) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a.example:8080", "a.example:443"},
      {"a.example:", "a.example:443"},
      {"a.example", "a.example"},
      {"[::1]:80", "[::1]:443"},
      {"[::1]", "[::1]"},
      {"::1", "::1"},
      {"a:b:c", "a:b:c"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stripPort(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zolt::autocert
