/*
 * Covers multipart bodies from both ends, the reader that splits a body into parts and the writer
 * that builds one, along with the media type parser that supplies boundaries and file names. Most
 * tests hand a literal body to ReadAll, which gathers the parts and the final error into one
 * value. That keeps parts read before a failure visible next to the error. The writer test feeds
 * its own output back through the same helper.
 */
#include <gtest/gtest.h>

#include "platform/media_type.h"
#include "platform/multipart.h"

namespace zolt::platform {
namespace {

struct Got {
  std::vector<MultipartPart> parts;
  std::string error;  // "" when the walk ended cleanly
};

// NextPart has three outcomes: an error, an empty optional for a clean end, or a part. The first
// two stop the walk and keep the parts collected so far. The cap of 100 calls turns a reader that
// never ends into a test failure instead of a hang.
Got ReadAll(std::string_view body, const std::string& boundary = "XyZ") {
  Got g;
  MultipartReader r(body, boundary);
  for (int i = 0; i < 100; ++i) {
    auto p = r.NextPart();
    if (!p) {
      g.error = p.error().message();
      return g;
    }
    if (!*p) return g;
    g.parts.push_back(std::move(**p));
  }
  ADD_FAILURE() << "reader did not end";
  return g;
}

TEST(Multipart, ReadsPartsWithPreambleAndEpilogue) {
  // The line --XyZA only begins like the boundary, so it stays in the content, whereas blanks
  // after a real boundary are allowed. The second part holds a zero byte, hence the explicit
  // length of 10.
  std::string body =
      "preamble line\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"a\"\r\n"
      "\r\n"
      "value with\r\n--XyZA not a boundary\r\n"
      "--XyZ  \r\n"
      "Content-Disposition: form-data; name=\"f\"; filename=\"My Photo.JPG\"\r\n"
      "Content-Type: image/jpeg\r\n"
      "X-Long: one\r\n two\r\n"
      "\r\n" +
      std::string("\x00\x01\xff binary", 10) +
      "\r\n--XyZ--\r\n"
      "epilogue";
  Got g = ReadAll(body);
  EXPECT_EQ(g.error, "");
  ASSERT_EQ(g.parts.size(), 2u);
  EXPECT_EQ(g.parts[0].header.Get("Content-Disposition"), "form-data; name=\"a\"");
  // The line break before a boundary belongs to the boundary, not to the content.
  EXPECT_EQ(g.parts[0].content, "value with\r\n--XyZA not a boundary");
  EXPECT_EQ(g.parts[0].FormName(), "a");
  EXPECT_EQ(g.parts[0].FileName(), "");
  EXPECT_EQ(g.parts[1].FileName(), "My Photo.JPG");
  EXPECT_EQ(g.parts[1].header.Get("content-type"), "image/jpeg");
  // A header line that starts with a blank continues the one before, and the break between them
  // becomes a single space.
  EXPECT_EQ(g.parts[1].header.Get("X-Long"), "one two");
  EXPECT_EQ(g.parts[1].content, std::string("\x00\x01\xff binary", 10));
  EXPECT_FALSE(g.parts[1].truncated);
}

TEST(Multipart, OddButValidBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> contents;
  } cases[] = {
      {"bare LF", "--XyZ\nA: 1\n\nx\n--XyZ\nA: 2\n\ny\n--XyZ--\n", {"x", "y"}},
      {"empty content", "--XyZ\r\nA: 1\r\n\r\n\r\n--XyZ--\r\n", {""}},
      {"boundary right after header", "--XyZ\r\nA: 1\r\n\r\n--XyZ--\r\n", {""}},
      {"no final newline", "--XyZ\r\nA: 1\r\n\r\nabc\r\n--XyZ--", {"abc"}},
      {"no parts", "--XyZ--\r\n", {}},
      {"empty body", "", {}},
  };
  for (const auto& c : cases) {
    Got g = ReadAll(c.body);
    std::vector<std::string> contents;
    for (const auto& p : g.parts) contents.push_back(p.content);
    // An empty body has no closing boundary and so ends in an error, unlike the "no parts" body,
    // which consists of nothing else. It is checked apart for that reason.
    if (c.body.empty()) {
      EXPECT_EQ(g.error, "multipart: NextPart: EOF") << c.name;
      continue;
    }
    EXPECT_EQ(g.error, "") << c.name;
    EXPECT_EQ(contents, c.contents) << c.name;
  }
}

TEST(Multipart, CutOffBodyKeepsWhatWasRead) {
  std::string body =
      "--XyZ\r\nA: 1\r\n\r\nfirst\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.png\"\r\n\r\n"
      "half of the file\r\n--Xy";
  Got g = ReadAll(body);
  ASSERT_EQ(g.parts.size(), 2u);
  EXPECT_EQ(g.parts[0].content, "first");
  EXPECT_FALSE(g.parts[0].truncated);
  // The body stops in the middle of a boundary. The broken piece is left out of the content, the
  // part is still returned with its truncated flag set, and the error comes only on the following
  // call.
  EXPECT_EQ(g.parts[1].content, "half of the file");
  EXPECT_TRUE(g.parts[1].truncated);
  EXPECT_EQ(g.error, "multipart: NextPart: EOF");
}

TEST(Multipart, MalformedBodies) {
  // An empty error text means a clean end. The tab after the last boundary is accepted, so the
  // complaint there is about the header line that follows it.
  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {"--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--\r\n", "malformed MIME header line: no colon here"},
      {"--XyZ\r\n continued\r\n\r\n", "malformed MIME header initial line:  continued"},
      {"--XyZ\r\nA: 1\r\n\r\nx\r\n--XyZ\r\n", ""},  // header cut off: clean end
      {"--XyZ\r\nA: 1\r\n\r\nx\r\n--XyZ\t\r\ngarbage", "malformed MIME header line: garbage"},
      {"just text\r\n", "multipart: NextPart: EOF"},
  };
  for (const auto& c : cases) {
    Got g = ReadAll(c.body);
    EXPECT_EQ(g.error, c.error) << c.body;
  }
}

TEST(Multipart, WriterRoundTrip) {
  MultipartWriter w;
  EXPECT_EQ(w.Boundary().size(), 60u);
  EXPECT_NE(MultipartWriter().Boundary(), w.Boundary());
  MIMEHeader h1;
  h1.Set("content-type", "text/plain");
  h1.Set("Content-Disposition", "form-data; name=\"a\"");
  ASSERT_TRUE(w.CreatePart(h1));
  // Write adds to the part created last, so each CreatePart must come before its content, and
  // Close must run before the buffer is a complete body. The dashes in this content do no harm
  // because the boundary is a different text.
  w.Write("alpha\r\n--not");
  MIMEHeader h2;
  h2.Set("Content-Disposition", "form-data; name=\"f\"; filename=\"x.png\"");
  ASSERT_TRUE(w.CreatePart(h2));
  w.Write(std::string("\x89PNG\0", 5));
  w.Close();
  std::string body = w.Buffer();
  // Header keys are written in sorted order.
  EXPECT_LT(body.find("Content-Disposition: form-data; name=\"a\""), body.find("Content-Type: text/plain"));
  std::string closing = "\r\n--" + w.Boundary() + "--\r\n";
  EXPECT_EQ(body.substr(body.size() - closing.size()), closing);

  Got g = ReadAll(body, w.Boundary());
  EXPECT_EQ(g.error, "");
  ASSERT_EQ(g.parts.size(), 2u);
  EXPECT_EQ(g.parts[0].content, "alpha\r\n--not");
  EXPECT_EQ(g.parts[0].header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(g.parts[1].content, std::string("\x89PNG\0", 5));
  EXPECT_EQ(g.parts[1].FileName(), "x.png");

  MIMEHeader bad;
  // Written as it stands, the line break in this value would begin a second header line, so
  // CreatePart refuses it.
  bad.Set("X", "a\r\nInjected: 1");
  EXPECT_FALSE(w.CreatePart(bad));
}

TEST(MediaType, ParametersAndFileNames) {
  struct Case {
    const char* in;
    const char* type;
    const char* filename;  // nullptr: parse error
  } cases[] = {
      {"form-data; name=\"f\"; filename=\"a b.png\"", "form-data", "a b.png"},
      {"form-data; filename=plain.gif", "form-data", "plain.gif"},
      {"form-data; filename=\"q\\\"uo\\\\te.png\"", "form-data", "q\"uo\\te.png"},
      {"form-data; filename*=UTF-8''%E6%97%A5%E6%9C%AC.png", "form-data", "\xE6\x97\xA5\xE6\x9C\xAC.png"},
      {"form-data; filename*0=\"a\"; filename*1=\"b.png\"", "form-data", "ab.png"},
      {"Form-Data; FileName=\"x\";", "form-data", "x"},
      {"form-data; filename=\"a\"; filename=\"b\"", nullptr, nullptr},
      {"form-data; filename=\"unterminated", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto mt = ParseMediaType(c.in);
    // A null type marks a row that must fail, such as the one that repeats a parameter.
    if (!c.type) {
      EXPECT_FALSE(mt) << c.in;
      continue;
    }
    ASSERT_TRUE(mt) << c.in << ": " << mt.error().message();
    EXPECT_EQ(mt->type, c.type) << c.in;
    // Parameter names are stored in lower case. The percent-encoded filename* form and the
    // numbered pieces *0 and *1 all end up under the plain name, decoded and joined.
    EXPECT_EQ(mt->params["filename"], c.filename) << c.in;
  }
  auto b = MultipartBoundary("multipart/form-data; boundary=----WebKit123");
  ASSERT_TRUE(b);
  // Dashes that belong to the boundary value itself are kept.
  EXPECT_EQ(*b, "----WebKit123");
  EXPECT_FALSE(MultipartBoundary("multipart/form-data"));
  EXPECT_FALSE(MultipartBoundary("text/plain; boundary=x"));
}

}  // namespace
}  // namespace zolt::platform
