// End-to-end request inspection: the real zolt binary in front of the echo
// backend on loopback. What the backend receives after query, form and
// upload rewriting, and that a blocked request never reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "platform/image.h"
#include "platform/multipart.h"

namespace zolt::e2e {
namespace {

constexpr int kFront = 18180;
constexpr int kBack = 18181;

std::string Net(int n, int host) {
  return "127.0." + std::to_string(n) + "." + std::to_string(host);
}

// zolt on 127.0.N.1, the backend on .2, the client sends from .3.
class Stack {
 public:
  Stack(int n, const std::string& extraConfig) : n_(n), dir_(MakeTempDir()) {
    WriteFile(dir_ + "/zolt.yml", "Routes:\n  \"" + Net(n, 1) + ":" + std::to_string(kFront) +
                                      "->" + Net(n, 2) + ":" + std::to_string(kBack) +
                                      "\": shop.example\n" + extraConfig);
    backend_ = std::make_unique<Process>(std::vector<std::string>{ZOLT_PYTHON, ZOLT_BACKEND_SCRIPT,
                                                                  Net(n, 2), std::to_string(kBack)},
                                         dir_, dir_ + "/backend-out.txt", dir_ + "/backend.txt");
    EXPECT_TRUE(WaitForPort(Net(n, 2), kBack, std::chrono::seconds(10)));
    zolt_ = std::make_unique<Process>(std::vector<std::string>{ZOLT_BINARY}, dir_,
                                      dir_ + "/stdout.txt", dir_ + "/stderr.txt");
    EXPECT_TRUE(WaitForPort(Net(n, 1), kFront, std::chrono::seconds(10)));
  }
  ~Stack() {
    zolt_.reset();
    const std::string err = ReadFile(dir_ + "/stderr.txt");
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  Reply Send(const std::string& request) const {
    return Exchange(Net(n_, 1), kFront, request, Net(n_, 3));
  }
  std::string File(const std::string& name) const { return ReadFile(dir_ + "/" + name); }
  std::string BackendLog() const { return File("backend.txt"); }

 private:
  int n_;
  std::string dir_;
  std::unique_ptr<Process> backend_;
  std::unique_ptr<Process> zolt_;
};

std::string Request(const std::string& method, const std::string& target,
                    const std::string& headers, const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: shop.example\r\nX-Echo-Body: 1\r\n" + headers +
         "Connection: close\r\n\r\n" + body;
}

std::string Chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

// The body the backend received, as it echoed it.
std::string EchoedBody(const Reply& r) {
  const size_t at = r.body.find("\nBody:\n");
  return at == std::string::npos ? "<no body echoed>" : r.body.substr(at + 7);
}

void ExpectBlocked(const Reply& r) {
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<h4>Your request was terminated.</h4>"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("Body-Bytes"), std::string::npos) << r.body;
}

TEST(InspectE2E, QueryAndFormRewriting) {
  Stack s(61, "");
  struct Case {
    std::string label;
    std::string request;
    std::string requestLine;  // as the backend received it
    std::string body;         // as the backend received it
  };
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const Case cases[] = {
      {"clean query untouched", Request("GET", "/p?b=2&a=1", ""), "GET /p?b=2&a=1", ""},
      {"sanitized query rebuilt", Request("GET", "/p?v=1%3C2&password=hunt%27er2&id=7", ""),
       "GET /p?id=7&password=hunter2&v=1%26lt%3B2", ""},
      {"form body rebuilt with its length",
       Request("POST", "/f", form + "Content-Length: 26\r\n", "b=2&a=x+y&phone=%2B1+(555)"),
       "POST /f", "a=x+y&b=2&phone=1+555"},
      {"chunked form body gets a length",
       Request("POST", "/f", form + "Transfer-Encoding: chunked\r\n",
               Chunked("c=%3Cb+title%3D%22q%22%3Ex%3C%2Fb%3E")),
       "POST /f", "c=%3Cb+title%3D%26quot%3Bq%26quot%3B%3Ex%3C%2Fb%3E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = s.Send(c.request);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.rfind(c.requestLine + "\n", 0), 0u) << r.body;
    EXPECT_EQ(EchoedBody(r), c.body);
    EXPECT_EQ(EchoedHeader(r.body, "Body-Bytes"),
              std::vector<std::string>{std::to_string(c.body.size())});
    if (c.request.starts_with("POST")) {
      EXPECT_EQ(EchoedHeader(r.body, "Content-Length"),
                std::vector<std::string>{std::to_string(c.body.size())});
      EXPECT_TRUE(EchoedHeader(r.body, "Transfer-Encoding").empty()) << r.body;
    }
  }
  // The suspect line of the rebuilt query hides the password.
  const std::string suspect = s.File("suspicious.log");
  EXPECT_NE(suspect.find("SANITIZE on URL --  Sanitized=[password v], All=map[id:7 "
                         "password:*** v:1&lt;2]"),
            std::string::npos)
      << suspect;
  EXPECT_EQ(suspect.find("hunter2"), std::string::npos) << suspect;
}

TEST(InspectE2E, BlockedRequestsNeverReachTheBackend) {
  Stack s(62, "");
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    std::string label;
    std::string request;
    std::string attack;  // in attacks.log
  };
  const Case cases[] = {
      {"script in the query", Request("GET", "/x?q=%3Cscript%3E", ""),
       "-- ATTACK on URL by HTML=[<script] +"},
      {"sample split over form values",
       Request("POST", "/x", form + "Content-Length: 19\r\n", "a=union+sel&a=ect+1"),
       "-- ATTACK on FORM by "},
      {"method not allowed", Request("PUT", "/x", "Content-Length: 0\r\n"),
       "-- ATTACK on METHOD by METHOD=[bad PUT] +50p -- PUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectBlocked(s.Send(c.request));
    EXPECT_NE(s.File("attacks.log").find(c.attack), std::string::npos) << s.File("attacks.log");
  }
  EXPECT_EQ(s.BackendLog().find("/x"), std::string::npos) << s.BackendLog();
}

platform::Image Picture(int w, int h) {
  platform::Image img;
  img.width = w;
  img.height = h;
  img.rgba.assign(static_cast<size_t>(w) * h * 4, 255);
  for (size_t i = 0; i < img.rgba.size(); i += 4) img.rgba[i] = static_cast<uint8_t>(i);
  return img;
}

TEST(InspectE2E, UploadRebuiltForTheBackend) {
  Stack s(63, "UploadSizeMB: 1\n");
  const std::string jpeg = *platform::EncodeJPEG(Picture(32, 20), 95);
  const std::string body =
      "--b0undary\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\nworld\r\n"
      "--b0undary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"My Photo.JPG\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n" +
      jpeg + "EXTRA\r\n--b0undary--\r\n";
  const std::string type = "Content-Type: multipart/form-data; boundary=b0undary\r\n";
  Reply r = s.Send(Request("POST", "/up", type + "Transfer-Encoding: chunked\r\n", Chunked(body)));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.status, 200);
  const std::string got = EchoedBody(r);
  EXPECT_EQ(EchoedHeader(r.body, "Content-Length"),
            std::vector<std::string>{std::to_string(got.size())});
  auto boundary = platform::MultipartBoundary(EchoedHeader(r.body, "Content-Type").at(0));
  ASSERT_TRUE(boundary.has_value());
  platform::MultipartReader reader(got, *boundary);
  std::vector<platform::MultipartPart> parts;
  for (;;) {
    auto next = reader.NextPart();
    ASSERT_TRUE(next.has_value()) << next.error().message();
    if (!*next) break;
    parts.push_back(**next);
  }
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].content, "hello\r\nworld");
  EXPECT_EQ(parts[1].FileName(), "MyPhoto.jpg");
  EXPECT_EQ(parts[1].header.Get("Content-Type"), "image/jpeg");
  auto decoded = platform::DecodeJPEG(parts[1].content);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 32);
  EXPECT_EQ(decoded->height, 20);
  EXPECT_EQ(parts[1].content.find("EXTRA"), std::string::npos);

  // Over UploadSizeMB: refused and reported, the backend sees nothing.
  const std::string big = "--b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" +
                          std::string((1 << 20) + 10, 'a') + "\r\n--b0undary--\r\n";
  ExpectBlocked(s.Send(Request(
      "POST", "/big", type + "Content-Length: " + std::to_string(big.size()) + "\r\n", big)));
  EXPECT_NE(s.File("attacks.log").find("-- ATTACK on UPLOAD by SIZE=[too large] +20p"),
            std::string::npos)
      << s.File("attacks.log");
  EXPECT_EQ(s.BackendLog().find("/big"), std::string::npos);
}

}  // namespace
}  // namespace zolt::e2e

namespace zolt::e2e {
namespace {

// A form value is decoded before it is scanned and reported, so an encoded
// line break in it reaches the attack line as a real one; URL and cookie
// values are reported still encoded. Each blocked request must stay one
// line of attacks.log, a forged date and "attack:" inside it.
TEST(InspectE2E, AnEncodedLineBreakCannotForgeALineOfTheAttackLog) {
  Stack s(64, "");
  const std::string forged =
      "%0d%0a2026/12/15%2000:00:00%20attack:%20%206.6.6.6%20--%20FORGED%20LINE";
  const std::string formBody = "a=1%27+union+select+password+from+users--" + forged;
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(formBody.size()) + "\r\n";
  const std::string requests[] = {
      Request("POST", "/f", form, formBody),
      Request("GET", "/x?q=1%27%20union%20select%20password%20from%20users--" + forged, ""),
      Request("GET", "/x",
              "Cookie: s=1%27%20union%20select%20password%20from%20users--" + forged + "\r\n"),
  };
  for (const auto& r : requests) ExpectBlocked(s.Send(r));
  // The attack lines are written before the blocking page goes out.
  const std::string log = s.File("attacks.log");
  size_t lines = 0;
  for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, std::size(requests)) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  EXPECT_EQ(log.find("\n2026/12/15 00:00:00"), std::string::npos) << log;
  EXPECT_NE(log.find("\\r\\n2026/12/15 00:00:00 attack:  6.6.6.6 -- FORGED LINE"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace zolt::e2e
