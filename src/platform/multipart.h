// multipart/form-data bodies held in memory: a reader that walks the parts
// (preamble and epilogue ignored, bare-LF bodies tolerated, a body cut off
// in a part yields that part as far as it goes and then an error) and a
// writer that builds a new body with a fresh random boundary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/mime_header.h"

namespace zolt::platform {

struct MultipartPart {
  MIMEHeader header;
  std::string content;
  bool truncated = false;  // the body ended inside this part's content

  // The "filename" parameter of Content-Disposition as sent (no path
  // stripping), or "" when absent or unparseable.
  std::string FileName() const;
  // The "name" parameter of a form-data Content-Disposition, or "".
  std::string FormName() const;
};

class MultipartReader {
 public:
  // body must outlive the reader.
  MultipartReader(std::string_view body, std::string boundary);

  // The next part; nullopt at the closing boundary (or a clean end of the
  // body); an error for anything else ("multipart: NextPart: EOF" after a
  // body that was cut off).
  Result<std::optional<MultipartPart>> NextPart();

 private:
  std::string_view ReadLine(bool* eof);
  bool IsBoundaryDelimiterLine(std::string_view line);
  bool IsFinalBoundary(std::string_view line) const;
  Result<MIMEHeader> ReadHeader(bool* eof);
  MultipartPart ReadContent(MultipartPart part);

  std::string_view body_;
  size_t pos_ = 0;
  std::string nl_ = "\r\n";
  std::string nlDashBoundary_;
  std::string dashBoundary_;
  std::string dashBoundaryDash_;
  int partsRead_ = 0;
};

// The boundary parameter of a multipart Content-Type, or an error when the
// type is not multipart or names no boundary.
Result<std::string> MultipartBoundary(std::string_view contentType);

class MultipartWriter {
 public:
  MultipartWriter();  // a random 60-hex-digit boundary
  const std::string& Boundary() const { return boundary_; }
  // The boundary line and the header, keys in sorted order.
  Status CreatePart(const MIMEHeader& header);
  void Write(std::string_view content) { out_.append(content); }
  // The closing boundary.
  void Close();
  std::string& Buffer() { return out_; }

 private:
  std::string boundary_;
  std::string out_;
  int parts_ = 0;
};

}  // namespace zolt::platform
