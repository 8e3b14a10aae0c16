// Upload inspection with small images made through the real codecs: what a
// rebuilt multipart body holds for each kind of part, what is reported, and
// how an oversized or broken body is handled.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "detect/sample_catalogue.h"
#include "inspect/check_upload.h"
#include "platform/image.h"
#include "platform/multipart.h"
#include "support/log_capture.h"

namespace zolt {
namespace {

// Builds a fixed pattern of opaque pixels, four bytes each, so every run encodes the same picture.
// The width is widened before the product so that the size is computed in size_t.
platform::Image Picture(int w, int h) {
  platform::Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = static_cast<uint8_t>(i * 7);
    img.rgba[i + 1] = static_cast<uint8_t>(i / 3);
    img.rgba[i + 2] = 200;
    img.rgba[i + 3] = 255;
  }
  return img;
}

// Made once while globals are initialised, in three different sizes, so that mixing them up would
// show in the width and height checks.
const std::string kJPEG = *platform::EncodeJPEG(Picture(24, 16), 95);
const std::string kPNG = *platform::EncodePNG(Picture(20, 12));
const std::string kGIF = *platform::EncodeGIF(Picture(9, 7));
// Text put after the end of an image. A decoder stops at the image's end, so decoding and encoding
// again loses it.
const std::string kTrailer = "<?php system($_GET['c']); ?>";

// A body that remembers the largest limit it was asked for.
class RecordingBody : public RequestBody {
 public:
  explicit RecordingBody(std::string bytes) : bytes_(std::move(bytes)) {}
  // Hands back at most limit + 1 bytes: the extra byte is how the check learns that the body goes
  // on past the limit.
  platform::Result<std::string> ReadAtMost(size_t limit) override {
    ++reads;
    asked = limit;
    return bytes_.substr(0, limit + 1);
  }
  int reads = 0;
  size_t asked = 0;

 private:
  std::string bytes_;
};

struct Part {
  std::string disposition;
  std::string type;  // "" for none
  std::string content;
};

// The text before the first delimiter must be skipped by the reader. With close false the body
// ends after the last part's line break, without the final delimiter, which is how a body cut off
// in transit is made.
std::string Body(const std::vector<Part>& parts, bool close = true) {
  std::string b = "preamble\r\n";
  for (const auto& p : parts) {
    b += "--XyZ\r\nContent-Disposition: " + p.disposition + "\r\n";
    if (!p.type.empty()) b += "Content-Type: " + p.type + "\r\n";
    b += "\r\n" + p.content + "\r\n";
  }
  if (close) b += "--XyZ--\r\n";
  return b;
}

// The name goes into the header unescaped, so it must not hold a double quote.
Part File(const std::string& name, const std::string& type, const std::string& content) {
  return {"form-data; name=\"f\"; filename=\"" + name + "\"", type, content};
}

// Captures the suspect channel's lines while it lives.
class SuspectCapture {
 public:
  // The logger outlives this object and the callback holds the object's address, so the destructor
  // has to replace the output before lines_ goes away. The lock covers lines written from one
  // thread and counted from another.
  SuspectCapture() {
    Log().SuspectLogger()->SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
      return true;
    });
  }
  ~SuspectCapture() { Log().SuspectLogger()->SetOutput(Logger::Discard()); }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Upload : public ::testing::Test {
 protected:
  Upload() {
    auto config = std::make_shared<Configuration>();
    config->UploadSizeMB = 1;
    config->UploadTypes.set(".jpg", "image/jpg, image/jpeg, image/pjpeg");
    config->UploadTypes.set(".jpeg", "image/jpg, image/jpeg, image/pjpeg");
    config->UploadTypes.set(".png", "image/png");
    config->UploadTypes.set(".gif", "image/gif");
    config->UploadTypes.set(".pdf", "application/pdf");
    ctx.config = config;
    ctx.report = [this](std::string_view vector, std::shared_ptr<InjectionDetector> d,
                        std::shared_ptr<FormSanitizer>, std::string_view) {
      reports.push_back(std::string(vector) + " " + d->Scope + " " + d->Sample);
    };
  }

  // A length of -2 means the true size of the body, -1 is passed on as no declared length, and
  // other values let a case declare a false one. body_ keeps the original body reachable after the
  // check has put another in its place.
  InspectedRequest Request(std::string body, int64_t length = -2) {
    InspectedRequest r;
    r.Method = "POST";
    r.Header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    r.ContentLength = length == -2 ? static_cast<int64_t>(body.size()) : length;
    body_ = std::make_shared<RecordingBody>(std::move(body));
    r.Body = body_;
    return r;
  }

  // The parts of a rebuilt request, after checking that its Content-Type,
  // Content-Length and declared length describe the new body.
  static std::vector<platform::MultipartPart> Rebuilt(const InspectedRequest& r) {
    // dynamic_cast gives null while the request still holds the body it came with. The ASSERT
    // macros need a function returning void, so this helper uses EXPECT and then leaves with an
    // empty list.
    const auto* body = dynamic_cast<const BufferedBody*>(r.Body.get());
    EXPECT_NE(body, nullptr);
    if (!body) return {};
    EXPECT_EQ(r.ContentLength, static_cast<int64_t>(body->Bytes().size()));
    EXPECT_EQ(r.Header.Get("Content-Length"), std::to_string(body->Bytes().size()));
    auto boundary = platform::MultipartBoundary(r.Header.Get("Content-Type"));
    EXPECT_TRUE(boundary.has_value());
    EXPECT_NE(*boundary, "XyZ");
    platform::MultipartReader reader(body->Bytes(), *boundary);
    std::vector<platform::MultipartPart> parts;
    for (;;) {
      auto next = reader.NextPart();
      EXPECT_TRUE(next.has_value()) << next.error().message();
      if (!next || !*next) break;
      parts.push_back(**next);
    }
    return parts;
  }

  CheckContext ctx;
  std::vector<std::string> reports;
  std::shared_ptr<RecordingBody> body_;
};

enum class Content { kEmpty, kJPEG, kPNG, kGIF, kSame };

TEST_F(Upload, FileParts) {
  std::string pngWithTrailer = kPNG + kTrailer;
  // Forty bytes hold the PNG signature (8) and the whole header chunk (25), then 7 bytes of the
  // next chunk: enough to be recognised as PNG, too little to decode.
  std::string brokenPNG = kPNG.substr(0, 40);
  const std::string pdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n%%EOF\n";
  struct Case {
    std::string label;
    Part in;
    std::string name;  // expected file name; a regular expression when it starts with "^"
    std::string type;
    Content content;
    int width = 0, height = 0;
    std::vector<std::string> reports;
  };
  // A part that fails is emptied but kept, and the request still passes. Names lose spaces and
  // path dots and slashes, and extensions become lower case: My Photo.JPG gives MyPhoto.jpg. The
  // non-ASCII base is replaced by ten letters and at least ten digits. An extension or type that
  // is not allowed turns the part into a .txt of type text/plain and is reported; a missing
  // extension, a mismatch with the content or a failed decoding empties it without a report.
  const Case cases[] = {
      {"jpeg re-encoded", File("My Photo.JPG", "image/jpeg", kJPEG), "MyPhoto.jpg", "image/jpeg",
       Content::kJPEG, 24, 16, {}},
      {"jpeg family", File("a.jpg", "image/jpg", kJPEG), "a.jpg", "image/jpg", Content::kJPEG, 24,
       16, {}},
      {"png declared as jpeg", File("x.png", "image/jpeg", kPNG), "x.txt", "text/plain",
       Content::kEmpty, 0, 0, {"UPLOAD MIMETYPE bad image/jpeg"}},
      {"extension not allowed", File("report.exe", "application/x-msdownload", "MZ\x90"),
       "report.txt", "text/plain", Content::kEmpty, 0, 0,
       {"UPLOAD EXT bad .exe", "UPLOAD MIMETYPE bad application/x-msdownload"}},
      {"path in name", File("../../etc/x.png", "image/png", kPNG), "etcx.png", "image/png",
       Content::kPNG, 20, 12, {}},
      {"appended data dropped", File("t.png", "image/png", pngWithTrailer), "t.png", "image/png",
       Content::kPNG, 20, 12, {}},
      {"gif first frame", File("g.gif", "image/gif", kGIF), "g.gif", "image/gif", Content::kGIF, 9,
       7, {}},
      {"non-ASCII base", File("日本.png", "IMAGE/PNG", kPNG), "^[A-Za-z]{10}[0-9]{10,}\\.png$",
       "image/png", Content::kPNG, 20, 12, {}},
      {"no extension", File("noext", "image/png", kPNG), "noext", "image/png", Content::kEmpty, 0,
       0, {}},
      {"sniffed type differs", File("s.png", "image/png", kGIF), "s.png", "image/png",
       Content::kEmpty, 0, 0, {}},
      {"undecodable image", File("b.png", "image/png", brokenPNG), "b.png", "image/png",
       Content::kEmpty, 0, 0, {}},
      {"declared text never matches", File("n.txt", "text/plain", "hello"), "n.txt", "text/plain",
       Content::kEmpty, 0, 0, {"UPLOAD EXT bad .txt", "UPLOAD MIMETYPE bad text/plain"}},
      {"non-image passes unchanged", File("doc.pdf", "application/pdf", pdf), "doc.pdf",
       "application/pdf", Content::kSame, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reports.clear();
    InspectedRequest r = Request(Body({c.in}));
    ASSERT_TRUE(checkUPLOAD(ctx, r).has_value());
    auto parts = Rebuilt(r);
    ASSERT_EQ(parts.size(), 1u);
    const auto& p = parts[0];
    if (c.name.starts_with("^")) {
      EXPECT_TRUE(std::regex_match(p.FileName(), std::regex(c.name))) << p.FileName();
    } else {
      EXPECT_EQ(p.FileName(), c.name);
    }
    EXPECT_EQ(p.header.Get("Content-Type"), c.type);
    EXPECT_EQ(reports, c.reports);
    switch (c.content) {
      case Content::kEmpty:
        EXPECT_EQ(p.content, "");
        break;
      case Content::kSame:
        EXPECT_EQ(p.content, c.in.content);
        break;
      case Content::kJPEG:
      case Content::kPNG:
      case Content::kGIF: {
        // Freshly encoded: the source JPEGs were written at another quality.
        if (c.content == Content::kJPEG) {
          EXPECT_NE(p.content, c.in.content);
        }
        EXPECT_EQ(p.content.find(kTrailer), std::string::npos);
        // Decoded with the codec of the expected type, so a part encoded in another format fails
        // even when it is a valid image.
        auto decoded = c.content == Content::kJPEG  ? platform::DecodeJPEG(p.content)
                       : c.content == Content::kPNG ? platform::DecodePNG(p.content)
                                                    : platform::DecodeGIF(p.content);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
        EXPECT_EQ(decoded->width, c.width);
        EXPECT_EQ(decoded->height, c.height);
        break;
      }
    }
  }
}

TEST_F(Upload, PdfIsReportedTwiceAndLogged) {
  testing::LogCapture log;
  InspectedRequest r = Request(Body({File("report.pdf", "application/pdf", "%PDF-1.4\n")}));
  auto config = std::make_shared<Configuration>(*ctx.config);
  config->UploadTypes.erase(".pdf");
  ctx.config = config;
  ASSERT_TRUE(checkUPLOAD(ctx, r).has_value());
  EXPECT_EQ(reports, (std::vector<std::string>{"UPLOAD EXT bad .pdf",
                                               "UPLOAD MIMETYPE bad application/pdf"}));
  EXPECT_EQ(log.Count("UPLOAD not valid: .pdf application/pdf"), 1);
  auto parts = Rebuilt(r);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].FileName(), "report.txt");
  EXPECT_EQ(parts[0].content, "");
}

TEST_F(Upload, UndecodableImageIsNamedOnTheSuspectChannel) {
  SuspectCapture suspect;
  InspectedRequest r = Request(Body({File("b.png", "image/png", kPNG.substr(0, 40))}));
  ASSERT_TRUE(checkUPLOAD(ctx, r).has_value());
  // The part is emptied without a report, so this line is the sign of the failed decoding; the
  // text after the prefix is left open.
  EXPECT_EQ(suspect.Count("Resize [image/png]: "), 1);
}

TEST_F(Upload, FormFieldsPassByteForByte) {
  // The value holds a zero byte, a byte that is not UTF-8 and something like a delimiter. That
  // last one does not follow a line break and so must not end the part.
  const char raw[] = "line one\r\nline two\0\xff--XyZ-not-a-boundary";
  // sizeof counts the terminating zero, which is taken off; a plain conversion would stop at the
  // zero byte inside the value.
  const std::string binary(raw, sizeof(raw) - 1);
  InspectedRequest r = Request(Body({{"form-data; name=\"comment\"", "", binary},
                                     File("p.png", "image/png", kPNG),
                                     {"form-data; name=\"x\"", "text/plain", "plain"}}));
  ASSERT_TRUE(checkUPLOAD(ctx, r).has_value());
  auto parts = Rebuilt(r);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].FormName(), "comment");
  EXPECT_EQ(parts[0].content, binary);
  EXPECT_EQ(parts[2].header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(parts[2].content, "plain");
  EXPECT_TRUE(reports.empty());
}

TEST_F(Upload, BodyCutOffMidPartKeepsWhatWasRead) {
  testing::LogCapture log;
  // The first part is complete, and the second ends in its value with no line break or delimiter
  // after it. What was read is kept and the new body is closed properly, so Rebuilt reads it
  // without an error.
  std::string body = Body({{"form-data; name=\"a\"", "", "first"}}, false) +
                     "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\npartial val";
  InspectedRequest r = Request(body);
  ASSERT_TRUE(checkUPLOAD(ctx, r).has_value());
  auto parts = Rebuilt(r);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].content, "first");
  EXPECT_EQ(parts[1].FormName(), "b");
  EXPECT_EQ(parts[1].content, "partial val");
  EXPECT_EQ(log.Count("ERR UPLOAD READ: "), 1);
}

TEST_F(Upload, SizeLimit) {
  const size_t limit = size_t{1} << 20;
  // The framing adds 72 bytes: 1048576 - 80 + 72 = 1048568, which is 8 under the limit.
  const std::string exact = Body({{"form-data; name=\"a\"", "", std::string(limit - 80, 'a')}});
  ASSERT_LE(exact.size(), limit);
  struct Case {
    std::string label;
    size_t bodySize;
    int64_t declared;  // -1: chunked
    bool refused;
    int reads;
  };
  // A declared length over the limit is refused before the body is touched, hence no reads.
  // Without one, a single read finds the excess. A declared length of 100 is not believed: the
  // bytes that arrive decide.
  const Case cases[] = {
      {"within the limit, chunked", exact.size(), -1, false, 1},
      {"one byte over, chunked", limit + 1, -1, true, 1},
      {"declared over the limit", limit + 1, static_cast<int64_t>(limit + 1), true, 0},
      {"declared within, sent longer", limit + 5000, 100, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reports.clear();
    std::string body = exact;
    // Padding goes after the closing delimiter, so the larger bodies differ from the accepted one
    // in size alone. The first row keeps its size and is unchanged.
    body.resize(c.bodySize, 'z');
    InspectedRequest r = Request(body, c.declared);
    auto s = checkUPLOAD(ctx, r);
    EXPECT_EQ(!s.has_value(), c.refused);
    EXPECT_EQ(body_->reads, c.reads);
    if (c.reads > 0) {
      EXPECT_EQ(body_->asked, limit);
    }
    if (c.refused) {
      EXPECT_EQ(s.error().message(), "upload larger than 1 MB refused");
      EXPECT_EQ(reports, std::vector<std::string>{"UPLOAD SIZE too large"});
    } else {
      EXPECT_TRUE(reports.empty());
      ASSERT_EQ(Rebuilt(r).size(), 1u);
    }
  }
}

TEST_F(Upload, UnreadableBodiesAreBlocked) {
  struct Case {
    std::string contentType;
    std::string errorPrefix;
  };
  // One header has no boundary and the other an empty one. Without a boundary the parts cannot be
  // found, so both are refused before a read and without a report.
  const Case cases[] = {
      {"multipart/form-data; charset=utf-8", "checkUPLOAD() failed: "},
      {"multipart/form-data; boundary=", "checkUPLOAD() failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    InspectedRequest r = Request(Body({File("a.png", "image/png", kPNG)}));
    r.Header.Set("Content-Type", c.contentType);
    auto s = checkUPLOAD(ctx, r);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message().rfind(c.errorPrefix, 0), 0u) << s.error().message();
    EXPECT_EQ(body_->reads, 0);
    EXPECT_TRUE(reports.empty());
  }
}

TEST(UploadTypes, JpegFamilyAndParameters) {
  const std::string jpeg = *platform::EncodeJPEG(Picture(4, 4), 75);
  struct Case {
    std::string declared;
    std::string content;
    bool valid;
  };
  // The declared type must equal the detected one, with the JPEG names treated as one type.
  // Parameters are part of the comparison: plain text is detected as text/plain; charset=utf-8, so
  // a bare text/plain fails, and so does image/png; x=1.
  const Case cases[] = {
      {"image/jpeg", jpeg, true},     {"image/pjpeg", jpeg, true},
      {"image/jpg", jpeg, true},      {"image/png", jpeg, false},
      {"image/png", kPNG, true},      {"image/png; x=1", kPNG, false},
      {"text/plain", "hello", false}, {"text/plain; charset=utf-8", "hello", true},
      {"image/gif", kGIF, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    EXPECT_EQ(detectAndValidateMimeType(c.declared, c.content), c.valid);
  }
}

TEST(UploadTypes, ResizeEncodesByDeclaredType) {
  struct Case {
    std::string declared;
    std::string content;
    std::string magic;  // "" when nothing comes out
  };
  // The declared type chooses the encoder while the source may be in another format: a JPEG
  // declared as image/png comes out as PNG. A type that is not handled, such as image/webp, gives
  // an empty string and an error line in the log.
  const Case cases[] = {
      {"image/png", kJPEG, "\x89PNG"},
      {"image/gif", kPNG, "GIF8"},
      {"image/bmp", *platform::EncodeBMP(Picture(3, 3)), "BM"},
      {"image/jpeg", kGIF, "\xff\xd8\xff"},
      {"image/webp", kPNG, ""},
      {"image/bmp", kPNG, ""},  // the BMP decoder alone reads a declared BMP
  };
  testing::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    const std::string out = resizeImage(c.declared, c.content);
    if (c.magic.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.rfind(c.magic, 0), 0u);
    }
  }
  EXPECT_EQ(log.Count("ERR RESIZE: MimeType [ image/webp ] found"), 1);
}

TEST(UploadTypes, ExtensionsOfTheConfiguration) {
  Configuration c;
  c.UploadTypes.set(".png", "image/png");
  c.UploadTypes.set(".gif", "image/gif");
  auto exts = c.uploadExtensions();
  std::sort(exts.begin(), exts.end());
  EXPECT_EQ(exts, (std::vector<std::string>{".gif", ".png"}));
}

}  // namespace
}  // namespace zolt

namespace zolt {
namespace {

// InspectMultipart: the plain fields of an upload are scanned as form
// fields (values of a name joined, SIMPLE left out, skip rules and
// exclusions of FORM applied); file parts are not.
TEST_F(Upload, PlainFieldsScannedWhenInspectMultipartIsOn) {
  SampleConfig lists;
  // The field scan works against the published catalogue, so one has to be in place before the
  // first row.
  PublishCatalogue(MergeSamples(lists));
  // A copy that can be changed: the context shares it, so the options set in the loop reach the
  // check without assigning ctx.config again.
  auto config = std::make_shared<Configuration>(*ctx.config);
  ctx.config = config;
  const Exclusion bio{"", "", "FORM:bio", ""};
  struct Case {
    std::string name;
    bool on;
    std::vector<Part> parts;
    std::vector<std::string> skip;
    std::vector<const Exclusion*> exclusions;
    std::vector<std::string> reports;  // empty: passes
  };
  const Part script{"form-data; name=\"comment\"", "", "<script>"};
  // The values of q are joined without a space, 1 union sel and ect 2 giving 1 union select 2,
  // which matches select 2. In the file row the script follows the end of the image and is not
  // looked at as text. The two rows with bio show that an exclusion frees only its own field.
  const Case cases[] = {
      {"off: passes as today", false, {script}, {}, {}, {}},
      {"on: blocked", true, {script}, {}, {}, {"FORM HTML <script"}},
      {"on: values of a name joined", true,
       {{"form-data; name=\"q\"", "", "1 union sel"}, {"form-data; name=\"q\"", "", "ect 2"}},
       {}, {}, {"FORM SQL select 2"}},
      {"on: SIMPLE left out", true, {{"form-data; name=\"u\"", "", "a::b"}}, {}, {}, {}},
      {"on: a file part is not scanned", true,
       {File("x.png", "image/png", kPNG + "<script>alert(1)</script>")}, {}, {}, {}},
      {"on: skip rule", true, {script}, {"FORM:comment"}, {}, {}},
      {"on: exclusion of another field", true, {script}, {}, {&bio}, {"FORM HTML <script"}},
      {"on: exclusion of the field", true,
       {{"form-data; name=\"bio\"", "", "<script>"}}, {}, {&bio}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    config->InspectMultipart = c.on;
    config->skipDetection = c.skip;
    ctx.exclusions = c.exclusions;
    InspectedRequest r = Request(Body(c.parts));
    const auto s = checkUPLOAD(ctx, r);
    EXPECT_EQ(s.has_value(), c.reports.empty());
    EXPECT_EQ(reports, c.reports);
    if (s) {
      // Only a request that passes has a rebuilt body to read; each part must still be there.
      EXPECT_EQ(Rebuilt(r).size(), c.parts.size());
    }
  }
}

}  // namespace
}  // namespace zolt
