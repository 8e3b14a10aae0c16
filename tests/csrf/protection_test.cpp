/*
 * Runs one request through Protection and checks the cookie attributes it hands out. Check is a
 * coroutine, so CheckOnce spawns it on a private io_context and runs that to completion before
 * returning the verdict. The cookie then reaches the client by one of two ways, inside the refusal
 * or through Finish, and both are checked.
 */
#include "csrf/protection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "log/log_manager.h"

namespace zolt::csrf {
namespace {

// The pointers must stay valid until the coroutine ends; CheckOnce ensures this by keeping the
// objects on its stack until io.run() returns.
boost::asio::awaitable<void> RunCheck(const Protection* p, http::RequestPtr req,
                                      const platform::IPSet* trusted, Verdict* out) {
  *out = co_await p->Check(std::move(req), *trusted);
}

Verdict CheckOnce(const Options& o, const std::string& method) {
  Protection protection(o);
  auto req = std::make_shared<http::Request>();
  req->Method = method;
  req->RemoteAddr = "192.0.2.7:5000";
  const platform::IPSet trusted;
  Verdict v;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, RunCheck(&protection, req, &trusted, &v), boost::asio::detached);
  // run() returns once no work is left, so the verdict has been written by then.
  io.run();
  return v;
}

// The cookie a client without one gets: for the whole site, and Secure
// only where the browser will send it back (a TLS listener).
TEST(CSRFProtection, CookieAttributesFollowTheListener) {
  Log().Discard();
  struct Case {
    bool tls;
    const char* method;
    const char* attributes;
  } cases[] = {
      {false, "GET", "; Path=/; HttpOnly; SameSite=Lax"},
      {true, "GET", "; Path=/; HttpOnly; SameSite=Lax; Secure"},
      {false, "POST", "; Path=/; HttpOnly; SameSite=Lax"},  // refused, with the cookie
      {true, "POST", "; Path=/; HttpOnly; SameSite=Lax; Secure"},
  };
  for (const auto& c : cases) {
    Options o;
    o.key = std::string(32, 'k');
    o.fieldName = "zolt-CSRF";
    o.tls = c.tls;
    Verdict v = CheckOnce(o, c.method);
    const std::string& cookie = v.setCookie;
    ASSERT_EQ(cookie.rfind("zolt-CSRF=", 0), 0u) << cookie;
    EXPECT_EQ(cookie.substr(cookie.find(';')), c.attributes) << c.tls << c.method;
    http::Response res;
    // A refused POST already carries the cookie in its own response; for an accepted GET, Finish
    // has to copy it from the verdict into the response.
    if (v.refusal) {
      EXPECT_EQ(v.refusal->Header.Get("Set-Cookie"), cookie);
    } else {
      Protection::Finish(res, v);
      EXPECT_EQ(res.Header.Get("Set-Cookie"), cookie);
    }
  }
}

}  // namespace
}  // namespace zolt::csrf
