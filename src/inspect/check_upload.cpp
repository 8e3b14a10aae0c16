/*
 * Replaces a multipart request body with one written afresh, holding the whole body in memory
 * within the configured size limit. checkUPLOAD drives the work: it bounds and reads the body,
 * optionally scans the plain fields, then walks the parts a second time and copies each into a new
 * writer. For a file part, fixMultipartFilename settles name and type first, because the sniffing
 * and image steps judge the content by that settled type. Findings go out through ctx.report, and
 * a returned error ends the check.
 */
#include "inspect/check_upload.h"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "inspect/scan.h"
#include "log/log_manager.h"
#include "log/log_text.h"
#include "platform/image.h"
#include "platform/mime_sniff.h"
#include "platform/random.h"
#include "platform/strings.h"
#include "platform/unicode_case.h"

namespace zolt {

namespace {

// Shared by the field scan and the rebuild, so both sort parts alike. A part with an empty file
// name counts as a plain field.
bool isFilePart(const platform::MultipartPart& part) {
  return !part.FileName().empty() &&
         part.header.Get("Content-Disposition").find("filename=") != std::string::npos;
}

// Dots, spaces and path separators are dropped, so "dir/my cat.v2" becomes "dirmycatv2". If
// nothing is left, ten random characters and the Unix time in seconds stand in, so the result is
// never empty.
std::string cleanBase(std::string_view base) {
  std::string out;
  for (char c : base) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep) out += c;
  }
  if (out.empty()) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    out = platform::RandStringBytesMaskImprSrc(10) +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  }
  return out;
}

// "image/png, image/jpeg" gives two entries without the space. The caller compares them exactly
// with a lower-cased type.
std::vector<std::string> allowedTypes(const std::string& list) {
  return platform::Split(platform::ReplaceAll(list, ", ", ","), ",");
}

std::string_view jpegFamily(std::string_view type) {
  if (type == "image/jpg" || type == "image/pjpeg") return "image/jpeg";
  return type;
}

// With InspectMultipart: the plain fields of the body scanned as checkFORM
// scans form fields, the values of a name joined; a body cut off is
// scanned as far as it goes.
platform::Status scanPlainFields(const CheckContext& ctx, std::string_view body,
                                 const std::string& boundary) {
  // A vector keeps the fields in order of first appearance, which is the order they are scanned
  // in.
  std::vector<std::pair<std::string, std::string>> fields;  // name, values joined
  platform::MultipartReader reader(body, boundary);
  for (;;) {
    auto next = reader.NextPart();
    if (!next || !*next) break;
    const platform::MultipartPart& part = **next;
    if (isFilePart(part)) continue;
    const std::string name = part.FormName();
    if (!ctx.config->ShouldDetect("FORM", name)) continue;
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&name](const auto& f) { return f.first == name; });
    if (it == fields.end()) it = fields.insert(fields.end(), {name, ""});
    // Nothing separates the values: "a" and "b" under one name are scanned as "ab".
    it->second += part.content;
  }
  for (auto& [name, joined] : fields) {
    const std::string field = "FORM:" + name;
    if (auto s = scanField(ctx, std::move(joined), false, "FORM", field); !s) return s;
  }
  return {};
}

// Leaves req.refusal unset: the finding is reported here, and InspectHTTPRequest would report a
// set refusal as well.
platform::Status refuseTooLarge(const CheckContext& ctx, const std::string& value) {
  ctx.report("UPLOAD", newDetector("SIZE", value, 20, "too large"), nullptr, "");
  return platform::Fail(fmt::format("upload larger than {} MB refused", ctx.config->UploadSizeMB));
}

}  // namespace

size_t UploadLimitBytes(const Configuration& config) {
  // Megabytes as the form limit counts them (1 MB = 2^20 bytes); a value
  // beyond reason is held at 1 TB so that the arithmetic cannot overflow.
  const int64_t mb = std::clamp<int64_t>(config.UploadSizeMB, 0, int64_t{1} << 20);
  // A setting of 5 gives 5,242,880 bytes; a negative one gives 0, so any non-empty body is too
  // large.
  return static_cast<size_t>(mb) << 20;
}

std::pair<std::string, std::string> fixMultipartFilename(const CheckContext& ctx,
                                                         platform::MultipartPart& part,
                                                         const StringMap& uploadTypes) {
  const std::string name = part.FileName();
  const size_t slash = name.find_last_of("/\\");
  const size_t lastPart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  // A dot before the last separator belongs to a directory: "v1.2/readme" has no extension, while
  // "v1.2/readme.txt" has ".txt".
  if (dot == std::string::npos || dot < lastPart) dot = name.size();
  std::string ext = platform::ToLower(name.substr(dot));
  const std::string base = name.substr(0, dot);
  std::string declared = platform::ToLower(part.header.Get("Content-Type"));
  if (ext.empty() || declared.empty()) return {};

  const std::string cleaned = cleanBase(base);
  std::vector<std::string> allowed;
  if (const std::string* list = uploadTypes.get(ext)) {
    allowed = allowedTypes(*list);
  } else {
    // The allowed list stays empty here, so an unlisted extension also fails the type test below
    // and yields two reports, EXT and MIMETYPE.
    ctx.report("UPLOAD", newDetector("EXT", ext, 20, "bad " + ext), nullptr, part.FormName());
  }
  if (std::find(allowed.begin(), allowed.end(), declared) == allowed.end()) {
    ctx.report("UPLOAD", newDetector("MIMETYPE", declared, 20, "bad " + declared), nullptr,
               part.FormName());
    // Both come from the part's header: no control byte may reach the log.
    Log().Printf("UPLOAD not valid: {} {}", EscapeForLog(ext), EscapeForLog(declared));
    // The request goes on with the part relabelled. The reports and the log line come first
    // because they need the values being overwritten here.
    declared = "text/plain";
    ext = ".txt";
  }
  part.header.Set("Content-Type", declared);

  const std::string newName = cleaned + ext;
  if (const auto* values = part.header.Values("Content-Disposition")) {
    std::vector<std::string> rewritten;
    // The new values are collected before the header is deleted, since values points into it. For
    // example, filename="my cat.PNG" becomes filename="mycat.png".
    for (const auto& v : *values)
      rewritten.push_back(
          platform::ReplaceAll(v, "filename=\"" + name + "\"", "filename=\"" + newName + "\""));
    part.header.Del("Content-Disposition");
    for (auto& v : rewritten) part.header.Add("Content-Disposition", std::move(v));
  }
  return {newName, declared};
}

bool detectAndValidateMimeType(std::string_view declared, std::string_view content) {
  const std::string sniffed = platform::DetectContentType(content);
  return jpegFamily(declared) == jpegFamily(sniffed);
}

std::string resizeImage(std::string_view declared, std::string_view content) {
  auto picture =
      declared == "image/bmp" ? platform::DecodeBMP(content) : platform::DecodeImage(content);
  if (!picture) {
    Log().ReportSuspectf("Resize [{}]: {} ", declared, picture.error().message());
    return {};
  }
  // Resampling to width 0 and height 0 means keeping the picture's own
  // size, at which a resampler returns the picture unchanged; so there is
  // no resampling filter here until something asks for another size.
  platform::Result<std::string> encoded =
      platform::Fail(fmt::format("MimeType [ {} ] found", declared));
  // encoded starts out as an error, so a type without a branch here, such as image/webp, ends in
  // the log line and an empty result.
  if (declared == "image/bmp") {
    encoded = platform::EncodeBMP(*picture);
  } else if (declared == "image/gif") {
    encoded = platform::EncodeGIF(*picture);
  } else if (declared == "image/jpg" || declared == "image/jpeg" || declared == "image/pjpeg") {
    encoded = platform::EncodeJPEG(*picture, 75);
  } else if (declared == "image/png") {
    encoded = platform::EncodePNG(*picture);
  }
  if (!encoded) {
    Log().Printf("ERR RESIZE: {}", encoded.error().message());
    return {};
  }
  return std::move(*encoded);
}

platform::Status checkUPLOAD(const CheckContext& ctx, InspectedRequest& req) {
  auto boundary = platform::MultipartBoundary(req.Header.Get("Content-Type"));
  if (!boundary) {
    req.refusal = metrics::Refusal::kBadUpload;
    return platform::Fail(boundary.error().wrap("checkUPLOAD() failed"));
  }

  // Every part is held in memory, so the body is bounded before anything
  // of it is parsed; a declared length over the limit is refused unread.
  const size_t limit = UploadLimitBytes(*ctx.config);
  // The sign is tested first because a length of -1 means unknown, and the cast would turn it into
  // a huge number.
  if (req.ContentLength > 0 && static_cast<uint64_t>(req.ContentLength) > limit)
    return refuseTooLarge(ctx, std::to_string(req.ContentLength));
  std::string body;
  if (req.Body) {
    auto read = req.Body->ReadAtMost(limit);
    // The incoming body is gone whatever follows.
    req.Body = std::make_shared<BufferedBody>(std::string());
    if (!read) {
      req.refusal = metrics::Refusal::kBadUpload;
      return platform::Fail(read.error().wrap("checkUPLOAD() failed"));
    }
    // ReadAtMost may return one byte more than the limit, which is how an oversized body shows
    // itself. Its full size is unknown, hence the ">" in the report.
    if (read->size() > limit) return refuseTooLarge(ctx, fmt::format(">{}", limit));
    body = std::move(*read);
  }

  // Runs on the body as received, before any part is rewritten, so a blocked field ends the
  // request without the cost of rebuilding.
  if (ctx.config->InspectMultipart) {
    if (auto s = scanPlainFields(ctx, body, *boundary); !s) return s;
  }

  platform::MultipartReader reader(body, *boundary);
  platform::MultipartWriter writer;
  for (;;) {
    auto next = reader.NextPart();
    // A read error ends the loop but not the request: the parts copied so far still make up the
    // new body.
    if (!next) {
      Log().Printf("ERR UPLOAD READ: {}", next.error().message());
      break;
    }
    if (!*next) break;
    platform::MultipartPart& part = **next;
    const bool file = isFilePart(part);
    std::string declared = platform::ToLower(part.header.Get("Content-Type"));
    // From here on declared is the settled type, possibly "text/plain" in place of the one sent,
    // or empty if the name had no extension or the part no type.
    if (file) declared = fixMultipartFilename(ctx, part, ctx.config->UploadTypes).second;
    // Has to follow the renaming, since it takes the part's header. If it fails, the part is left
    // out altogether.
    if (auto s = writer.CreatePart(part.header); !s) {
      Log().Printf("ERR: CreatePart: {}", s.error().message());
      continue;
    }
    if (file) {
      // The part's header is already written, so skipping the content leaves an empty file in the
      // form rather than a missing field.
      if (!detectAndValidateMimeType(declared, part.content)) continue;
      if (declared.starts_with("image/")) {
        writer.Write(resizeImage(declared, part.content));
        continue;
      }
    }
    writer.Write(part.content);
  }
  writer.Close();

  // The writer has its own boundary, so the old Content-Type would no longer match the body.
  req.Header.Set("Content-Type", "multipart/form-data; boundary=" + writer.Boundary());
  std::string out = std::move(writer.Buffer());
  req.ContentLength = static_cast<int64_t>(out.size());
  req.Header.Set("Content-Length", std::to_string(out.size()));
  // InspectHTTPRequest recognises a rewritten body by its BufferedBody type and then takes over
  // ContentLength, so the two must be set together.
  req.Body = std::make_shared<BufferedBody>(std::move(out));
  return {};
}

}  // namespace zolt
