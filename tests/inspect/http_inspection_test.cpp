// The pipeline run on requests of the HTTP layer: which bodies are taken
// from the connection and how much of them, what goes on to the backend,
// and the decoded path that the path scan sees. (The catalogue is published
// by the environment of checks_test.cpp, linked into the same program.)
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/body.h"
#include "inspect/http_inspection.h"
#include "platform/gzip.h"

namespace zolt {
namespace {

// A body arriving in pieces of a fixed size; counts what it handed out.
class StreamBody : public http::Body {
 public:
  // piece_ is filled once and not changed afterwards, so the views that Read hands out stay valid
  // for as long as the body lives.
  StreamBody(size_t total, size_t piece) : left_(total), piece_(piece, 'x') {}
  boost::asio::awaitable<platform::Result<std::string_view>> Read() override {
    // The last piece may be shorter, and once left_ is zero the view is empty, which tells the
    // reader that the body has ended.
    const size_t n = std::min(left_, piece_.size());
    left_ -= n;
    served += n;
    co_return std::string_view(piece_).substr(0, n);
  }
  size_t served = 0;

 private:
  size_t left_;
  std::string piece_;
};

// The request and configuration come by value because the coroutine frame must own them across
// suspensions; out is a bare pointer, so its target has to outlive io.run().
boost::asio::awaitable<void> run(http::RequestPtr req, std::shared_ptr<const Configuration> config,
                                 platform::Status* out) {
  // Taken before the request is moved away: afterwards req is null and could not be read.
  http::ClientAddress client = http::ClientAddressOf(*req, platform::IPSet());
  *out = co_await InspectHTTPRequest(std::move(req), std::move(config), std::move(client), nullptr);
}

// Runs one inspection to its end on a private io_context. The caller keeps its own reference to
// the request and so sees how the inspection changed it in place.
platform::Status Inspect(http::RequestPtr req) {
  auto config = std::make_shared<Configuration>();
  config->Methods = {"GET", "POST"};
  config->URLLength = 250;
  config->UploadSizeMB = 1;
  boost::asio::io_context io;
  // Begins as a failure so that a coroutine that never reaches its assignment cannot pass for an
  // accepted request.
  platform::Status status = platform::Fail("not run");
  boost::asio::co_spawn(io, run(std::move(req), config, &status), boost::asio::detached);
  io.run();
  return status;
}

// The pointers refer to objects that Drain keeps alive until io.run() has returned. A failed read,
// or one over 16777216 bytes, becomes a text that matches no expected body.
boost::asio::awaitable<void> readAll(http::Body* body, std::string* out) {
  auto r = co_await http::ReadAll(*body, 1 << 24);
  *out = r ? *r : "<error>";
}

std::string Drain(http::Body& body) {
  boost::asio::io_context io;
  std::string all;
  boost::asio::co_spawn(io, readAll(&body, &all), boost::asio::detached);
  io.run();
  return all;
}

http::RequestPtr Post(std::string contentType, std::shared_ptr<http::Body> body, int64_t length) {
  auto req = std::make_shared<http::Request>();
  req->Method = "POST";
  req->URL.Path = "/p";
  req->RequestURI = "/p";
  req->RemoteAddr = "127.0.0.1:5000";
  if (!contentType.empty()) req->Header.Set("Content-Type", std::move(contentType));
  req->Body = std::move(body);
  req->ContentLength = length;
  return req;
}

TEST(HTTPInspection, BodiesTakenFromTheConnection) {
  const size_t limit = size_t{1} << 20;
  struct Case {
    std::string label;
    std::string contentType;
    size_t size;
    bool passes;
    size_t maxServed;      // bytes the connection may have given up
    int64_t forwardedLen;  // -2: the body streams on untouched
  };
  // The slack of 65536 is one piece. For the upload, 16 pieces make exactly 1048576 bytes, which
  // is not yet over, and the 17th shows the excess: 1114112 bytes at most. The form works alike
  // with 160 pieces and one more.
  const Case cases[] = {
      {"no form: streams untouched", "text/plain", 3 << 20, true, 0, -2},
      {"oversized upload stops at the limit", "multipart/form-data; boundary=b", 3 << 20, false,
       limit + 65536, 0},
      {"oversized form stops at its limit", "application/x-www-form-urlencoded", 12 << 20, false,
       (10 << 20) + 65536, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto body = std::make_shared<StreamBody>(c.size, 65536);
    auto req = Post(c.contentType, body, -1);
    auto s = Inspect(req);
    EXPECT_EQ(s.has_value(), c.passes);
    EXPECT_LE(body->served, c.maxServed);
    if (c.forwardedLen == -2) {
      EXPECT_EQ(req->Body, body);
      EXPECT_EQ(req->ContentLength, -1);
    }
  }
}

// The form comes out with its keys sorted, and its 9 bytes must be counted from the new text
// because the request declared no length. In the query, %3C decodes to <, becomes &lt; and is
// encoded again as %26lt%3B.
TEST(HTTPInspection, RewrittenFormGoesOutWithItsLength) {
  auto req = Post("application/x-www-form-urlencoded",
                  std::make_shared<http::StringBody>("b=2&a=x+y"), -1);
  req->URL.RawQuery = "v=1%3C2";
  ASSERT_TRUE(Inspect(req).has_value());
  EXPECT_EQ(req->URL.RawQuery, "v=1%26lt%3B2");
  EXPECT_EQ(req->ContentLength, 9);
  EXPECT_EQ(req->Header.Get("Content-Length"), "9");
  ASSERT_NE(req->Body, nullptr);
  EXPECT_EQ(Drain(*req->Body), "a=x+y&b=2");
}

// Makes a zlib stream, the format that HTTP calls deflate. compressBound gives the worst-case
// size; compress2 then stores the real one in size, and without the resize the zero bytes after it
// would be sent too.
std::string Zlib(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
            Z_DEFAULT_COMPRESSION);
  out.resize(size);
  return out;
}

// A form or upload body packed in a content coding is read unpacked by the
// checks, bounded after unpacking, and goes on unpacked with its own
// length; one packed in a coding that cannot be unpacked is refused.
TEST(HTTPInspection, PackedBodiesAreUnpackedForTheChecksAndTheBackend) {
  const std::string form = "application/x-www-form-urlencoded";
  const std::string upload = "multipart/form-data; boundary=b0";
  const std::string parts = "--b0\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nhi\r\n--b0--\r\n";
  // The field value alone is one byte over 1 MB, yet a run of one letter packs into very little,
  // so only a limit applied after unpacking can refuse it.
  const std::string bigParts = "--b0\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n" +
                               std::string((1 << 20) + 1, 'a') + "\r\n--b0--\r\n";
  enum Verdict { kPasses, kBlocked, kUnsupported };
  struct Case {
    std::string label;
    std::string contentType;
    std::string coding;
    std::string body;
    std::string query;
    Verdict verdict;
    std::string error;      // for kBlocked
    std::string forwarded;  // for kPasses: "" when the body goes on as it came
  };
  // Codings are listed in the order they were applied, so the last is undone first, and their
  // names match in either case. The split attack is found because values of one name are joined:
  // union sel and ect 1 give union select 1. The query is checked before the coding, so an attack
  // there decides the error.
  const Case cases[] = {
      {"gzip form", form, "gzip", platform::Gzip("b=2&a=x+y"), "", kPasses, "", "a=x+y&b=2"},
      {"deflate form", form, "deflate", Zlib("b=2&a=x+y"), "", kPasses, "", "a=x+y&b=2"},
      {"codings in layers", form, "deflate, GZIP", platform::Gzip(Zlib("b=2&a=x+y")), "",
       kPasses, "", "a=x+y&b=2"},
      {"x-gzip and identity", form, "identity, x-gzip", platform::Gzip("a=1"), "", kPasses, "",
       "a=1"},
      {"packed form that unpacks to nothing", form, "gzip", platform::Gzip(""), "", kPasses, "",
       "<empty>"},
      {"attack inside a packed form", form, "gzip", platform::Gzip("a=union+sel&a=ect+1"), "",
       kBlocked, "POST check: ", ""},
      {"form over 10 MB once unpacked", form, "gzip",
       platform::Gzip(std::string((10 << 20) + 1, 'a')), "", kBlocked,
       "POST check: ParseForm() failed: form body larger than 10485760 bytes", ""},
      {"damaged packing", form, "gzip", platform::Gzip("a=1").substr(0, 12), "", kBlocked,
       "POST check: ParseForm() failed: gzip: unexpected EOF", ""},
      {"gzip upload", upload, "gzip", platform::Gzip(parts), "", kPasses, "", "rebuilt"},
      {"upload over its limit once unpacked", upload, "gzip", platform::Gzip(bigParts), "",
       kBlocked, "POST check: upload larger than 1 MB refused", ""},
      {"form in another coding", form, "br", "\x1b\x02\x00", "", kUnsupported, "", ""},
      {"upload in another coding", upload, "gzip, compress", "x", "", kUnsupported, "", ""},
      {"a query attack still comes first", form, "br", "\x1b\x02\x00", "q=%3Cscript%3E",
       kBlocked, "GET check: ", ""},
      {"other bodies are none of the checks' business", "application/json", "br", "{}", "",
       kPasses, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto sent = std::make_shared<http::StringBody>(c.body);
    auto req = Post(c.contentType, sent, static_cast<int64_t>(c.body.size()));
    req->Header.Set("Content-Encoding", c.coding);
    req->URL.RawQuery = c.query;
    auto s = Inspect(req);
    switch (c.verdict) {
      case kPasses:
        ASSERT_TRUE(s.has_value()) << s.error().message();
        if (c.forwarded.empty()) {
          EXPECT_EQ(req->Body, sent);
          EXPECT_EQ(req->Header.Get("Content-Encoding"), c.coding);
          break;
        }
        // Were the header left in place, the backend would try to unpack plain bytes.
        EXPECT_FALSE(req->Header.Has("Content-Encoding"));
        {
          const std::string out = Drain(*req->Body);
          // A rebuilt upload gets a new boundary, so its whole text cannot be predicted; the field
          // value between its line ends is looked for instead.
          if (c.forwarded == "rebuilt") {
            EXPECT_NE(out.find("\r\n\r\nhi\r\n"), std::string::npos) << out;
          } else {
            EXPECT_EQ(out, c.forwarded == "<empty>" ? "" : c.forwarded);
          }
          EXPECT_EQ(req->ContentLength, static_cast<int64_t>(out.size()));
          EXPECT_EQ(req->Header.Get("Content-Length"), std::to_string(out.size()));
        }
        break;
      case kBlocked:
        ASSERT_FALSE(s.has_value());
        EXPECT_FALSE(s.error().Is(UnsupportedBodyCoding()));
        EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
        break;
      case kUnsupported:
        ASSERT_FALSE(s.has_value());
        EXPECT_TRUE(s.error().Is(UnsupportedBodyCoding())) << s.error().message();
        break;
    }
  }
}

TEST(HTTPInspection, DecodedPath) {
  struct Case {
    std::string escaped, decoded;
  };
  // Escapes are decoded in either letter case, a plus stays a plus because this is a path and not
  // a form, and incomplete or non-hex escapes stay as written. The last row gives its length of 3,
  // since the string would otherwise end at the zero byte.
  const Case cases[] = {
      {"/a%2Fb", "/a/b"},
      {"/a+b", "/a+b"},
      {"/%3cscript%3E", "/<script>"},
      {"/bad%zz", "/bad%zz"},
      {"/cut%4", "/cut%4"},
      {"/end%", "/end%"},
      {"", ""},
      {"/%00x", std::string("/\0x", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodedPath(c.escaped), c.decoded) << c.escaped;
}

}  // namespace
}  // namespace zolt
