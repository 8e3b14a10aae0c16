// End-to-end request inspection: the real zolt binary in front of the echo
// backend on loopback. What the backend receives after query, form and
// upload rewriting, and that a blocked request never reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "platform/gzip.h"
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
  // Rewrites zolt.yml with a modification time seconds ahead, so that the
  // watcher sees it as newer however fast the test runs.
  void SaveConfig(const std::string& extraConfig, int ahead) const {
    const std::string path = dir_ + "/zolt.yml";
    WriteFile(path, "Routes:\n  \"" + Net(n_, 1) + ":" + std::to_string(kFront) + "->" +
                        Net(n_, 2) + ":" + std::to_string(kBack) + "\": shop.example\n" +
                        extraConfig);
    const auto when = std::filesystem::file_time_type::clock::now() + std::chrono::seconds(ahead);
    std::filesystem::last_write_time(path, when);
  }
  std::string BackendLog() const { return File("backend.txt"); }
  // Log lines are written by each channel's own thread, a moment after the
  // request's answer: waits until the file, from byte from on, holds text.
  bool WaitForText(const std::string& name, size_t from, const std::string& text) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const std::string f = File(name);
      if (f.size() > from && f.find(text, from) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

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

// Request targets as clients send them: every target without a control
// character or a blank reaches the checks; what they let pass reaches the
// backend byte for byte (or as they rewrote it), what they block is
// reported and never forwarded. Only a path whose escapes do not decode is
// refused by the server itself.
TEST(InspectE2E, RequestTargetsAsClientsSendThem) {
  Stack s(66, "");
  const std::string form =
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n";
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string forwarded;  // the target the backend saw; "" when it saw nothing
    std::string attack;     // what attacks.log gained; "" for nothing
  };
  const Case cases[] = {
      // Characters outside the URL grammar, passed by the checks.
      {"GET", "/?q=a^b", 200, "/?q=a^b", ""},
      {"GET", "/?q={x}", 200, "/?q={x}", ""},
      {"GET", "/?q=[1]", 200, "/?q=[1]", ""},
      {"GET", "/?ids[]=1&ids[]=2", 200, "/?ids[]=1&ids[]=2", ""},
      {"GET", "/?q=a\\b", 200, "/?q=a\\b", ""},
      {"GET", "/{x}/a\\b?q=~x;y", 200, "/{x}/a\\b?q=~x;y", ""},
      {"GET", "http://shop.example/?q={x}", 200, "/?q={x}", ""},
      // Raw UTF-8, in the query and in the path.
      {"GET", "/?q=\xc3\xa9", 200, "/?q=\xc3\xa9", ""},
      {"GET", "/\xc3\xa9t\xc3\xa9?q=caf\xc3\xa9", 200, "/\xc3\xa9t\xc3\xa9?q=caf\xc3\xa9", ""},
      // A "#" is part of the target as received.
      {"GET", "/?q=1#frag", 200, "/?q=1#frag", ""},
      // Characters the checks find or sanitise.
      {"GET", "/?q=a|b", 200, "", "ATTACK on URL by SIMPLE=[|] +3p -- q_ a|b"},
      {"GET", "/?q=`x`", 200, "", "ATTACK on URL by CLI=[`] +16p -- q_ `x`"},
      {"GET", "/?q=<script>", 200, "", "ATTACK on URL by HTML=[<script] +9p -- q_ <script>"},
      {"GET", "/?q=<x>", 200, "/?q=", ""},
      {"GET", "/?q=\"x\"", 200, "/?q=%26%2334%3Bx%26%2334%3B", ""},
      {"GET", "/?q='x'", 200, "/?q=%26%2339%3Bx%26%2339%3B", ""},
      // Escapes in the query that do not decode: the pair is left out of
      // the parsed query, the raw query goes on unchanged.
      {"GET", "/?a=%zz", 200, "/?a=%zz", ""},
      {"GET", "/?v=abc%4", 200, "/?v=abc%4", ""},
      {"GET", "/?q=100%", 200, "/?q=100%", ""},
      {"GET", "/?a=%zz&q=<script>", 200, "",
       "ATTACK on URL by HTML=[<script] +9p -- a=%zz q_ <script>"},
      {"GET", "/?a=%zz&v=1%3C2", 200, "/?v=1%26lt%3B2", ""},
      // ... and a form post refuses them ("ParseForm() failed", not reported).
      {"POST", "/?a=%zz", 200, "", ""},
      {"POST", "/?v=abc%4", 200, "", ""},
      {"POST", "/?q=100%", 200, "", ""},
      {"POST", "/?q={x}", 200, "/?q={x}", ""},
      // The path: decoded and scanned; refused only when it cannot be decoded.
      {"GET", "/a|b", 200, "", "ATTACK on URL by SIMPLE=[|] +3p -- a|b"},
      {"GET", "/a%7Cb", 200, "", "ATTACK on URL by SIMPLE=[|] +3p -- a|b"},
      {"GET", "/%3Cscript%3E", 200, "", "ATTACK on URL by HTML=[<script] +9p -- <script>"},
      {"GET", "/caf%C3%A9%2F", 200, "/caf%C3%A9%2F", ""},
      {"GET", "/p%zz", 400, "", ""},
      {"GET", "/p%4?q=1", 400, "", ""},
      {"GET", "/100%", 400, "", ""},
      // Control characters stay refused.
      {"GET", "/?q=a\x7f" "b", 400, "", ""},
      {"GET", "/?q=a\x01" "b", 400, "", ""},
  };
  size_t attacks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const size_t backendBefore = s.BackendLog().size();
    const size_t attacksBefore = s.File("attacks.log").size();
    const size_t generalBefore = s.File("default.log").size();
    Reply r = c.method == "GET" ? s.Send(Request("GET", c.target, ""))
                                : s.Send(Request("POST", c.target, form, "a=1"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (!c.attack.empty()) {
      ++attacks;
      EXPECT_TRUE(s.WaitForText("attacks.log", attacksBefore, c.attack))
          << s.File("attacks.log").substr(attacksBefore);
    }
    if (c.forwarded.empty()) {
      EXPECT_EQ(s.BackendLog().size(), backendBefore) << s.BackendLog().substr(backendBefore);
      if (c.status == 200) ExpectBlocked(r);
      continue;
    }
    EXPECT_EQ(r.body.rfind(c.method + " " + c.forwarded + "\n", 0), 0u) << r.body;
    // The general channel names the target as the client sent it.
    const std::string padded = c.method == "GET" ? "GET " : c.method;
    EXPECT_TRUE(s.WaitForText("default.log", generalBefore, "] " + padded + " " + c.target + "\n"))
        << s.File("default.log").substr(generalBefore);
  }
  // One attack line for each blocked attack, none for anything else.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(CountOf(s.File("attacks.log"), "\n"), attacks) << s.File("attacks.log");
}

// A form or upload body packed with gzip or deflate is unpacked, inspected
// and forwarded unpacked with its new length; another coding is refused.
TEST(InspectE2E, PackedFormAndUploadBodies) {
  Stack s(67, "UploadSizeMB: 1\n");
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string upload = "Content-Type: multipart/form-data; boundary=b0\r\n";
  const std::string parts =
      "--b0\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--b0--\r\n";
  const auto packed = [](const std::string& coding, const std::string& body) {
    return "Content-Encoding: " + coding + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
  };
  struct Case {
    std::string label;
    std::string headers;
    std::string body;
    int status;
    std::string forwarded;  // the body the backend received; "" when it saw nothing
    std::string logged;     // what a log file gained: "attacks.log: ..." or "default.log: ..."
  };
  const std::string gz = platform::Gzip("b=2&a=x+y");
  const std::string bomb = platform::Gzip(std::string((10 << 20) + 1, 'a'));
  const std::string bigUpload = platform::Gzip(
      "--b0\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" +
      std::string((1 << 20) + 10, 'a') + "\r\n--b0--\r\n");
  const std::string attack = platform::Gzip("a=union+sel&a=ect+1");
  const Case cases[] = {
      {"gzip form", form + packed("gzip", gz), gz, 200, "a=x+y&b=2", ""},
      {"chunked gzip form", form + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       Chunked(gz), 200, "a=x+y&b=2", ""},
      {"an attack inside the packing", form + packed("gzip", attack), attack, 200, "",
       "attacks.log: -- ATTACK on FORM by "},
      {"form over 10 MB once unpacked", form + packed("gzip", bomb), bomb, 200, "", ""},
      {"gzip upload", upload + packed("gzip", platform::Gzip(parts)), platform::Gzip(parts), 200,
       "hello", ""},
      {"upload over UploadSizeMB once unpacked", upload + packed("gzip", bigUpload), bigUpload,
       200, "", "attacks.log: -- ATTACK on UPLOAD by SIZE=[too large] +20p"},
      {"form in another coding", form + packed("br", "\x1b\x02"), "\x1b\x02", 415, "",
       "default.log: ERR: unsupported Content-Encoding \"br\" of a form or upload body, refused "
       "with 415: POST /f\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t backendBefore = s.BackendLog().size();
    const size_t attacksBefore = s.File("attacks.log").size();
    const size_t generalBefore = s.File("default.log").size();
    Reply r = s.Send(Request("POST", "/f", c.headers, c.body));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (!c.logged.empty()) {
      const std::string file = c.logged.substr(0, c.logged.find(": "));
      const size_t from = file == "attacks.log" ? attacksBefore : generalBefore;
      EXPECT_TRUE(s.WaitForText(file, from, c.logged.substr(file.size() + 2)))
          << s.File(file).substr(from);
    }
    if (c.forwarded.empty()) {
      EXPECT_EQ(s.BackendLog().size(), backendBefore) << s.BackendLog().substr(backendBefore);
      if (c.status == 200) ExpectBlocked(r);
      if (c.status == 415) {
        EXPECT_EQ(r.Get("Accept-Encoding"), "gzip, deflate");
      }
      continue;
    }
    const std::string got = EchoedBody(r);
    EXPECT_NE(got.find(c.forwarded), std::string::npos) << got;
    EXPECT_TRUE(EchoedHeader(r.body, "Content-Encoding").empty()) << r.body;
    EXPECT_TRUE(EchoedHeader(r.body, "Transfer-Encoding").empty()) << r.body;
    EXPECT_EQ(EchoedHeader(r.body, "Content-Length"),
              std::vector<std::string>{std::to_string(got.size())});
  }

  // A body that no check reads is none of their business: it goes on packed.
  const std::string json = platform::Gzip("{\"a\":1}");
  Reply r = s.Send(Request("POST", "/j", "Content-Type: application/json\r\n" + packed("gzip", json),
                           json));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(EchoedBody(r), json);
  EXPECT_EQ(EchoedHeader(r.body, "Content-Encoding"), std::vector<std::string>{"gzip"});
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

// The Detection key: a sentence that only the strict profile blocks passes
// under balanced while a command injection is still refused, and a reload
// of the file switches the profile for the next request.
TEST(InspectE2E, DetectionProfileFollowsTheFile) {
  Stack s(196, "Detection: balanced\n");
  const std::string prose = Request("GET", "/?q=Who+is+the+author+of+this+book%3F", "");
  const std::string attack = Request("GET", "/?q=%3B+cat+%2Fetc%2Fpasswd", "");
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 35\r\n";
  const std::string formProse = Request("POST", "/submit", form, "f=Take+the+exit+on+the+left+please.");
  Reply passed = s.Send(prose);
  EXPECT_EQ(passed.status, 200);
  EXPECT_NE(passed.body.find("GET /?q=Who"), std::string::npos) << passed.body;
  Reply formPassed = s.Send(formProse);
  EXPECT_NE(formPassed.body.find("POST /submit"), std::string::npos) << formPassed.body;
  ExpectBlocked(s.Send(attack));

  s.SaveConfig("", 5);
  // The catalogue with its profile is published before the load says so.
  ASSERT_TRUE(s.WaitForText("stdout.txt", 0, "] changed")) << s.File("stdout.txt");
  ExpectBlocked(s.Send(prose));
  ExpectBlocked(s.Send(formProse));
  ExpectBlocked(s.Send(attack));
}

}  // namespace
}  // namespace zolt::e2e
