/*
 * Splits a multipart body into parts and builds new bodies. NextPart reads line by line until a
 * boundary line, then has ReadHeader and ReadContent consume one part, all of them advancing the
 * shared position pos_. ReadContent stops before the line break that precedes the next boundary,
 * and the following NextPart call consumes it. The first boundary line also settles which line
 * ending the reader expects. On the writer, CreatePart comes before the Write calls for that
 * part's content, and Close comes last.
 */
#include "platform/multipart.h"

#include <algorithm>
#include <vector>

#include "platform/media_type.h"
#include "platform/random.h"
#include "platform/strings.h"

namespace zolt::platform {

namespace {

std::string_view SkipLWSP(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Whether the bytes after a boundary-looking prefix end a part: +1 yes,
// -1 no. (The whole body is in memory, so "need more data" never happens.)
int MatchAfterPrefix(std::string_view buf, size_t prefixLen) {
  // A boundary that ends exactly at the end of the body counts as complete.
  if (buf.size() == prefixLen) return +1;
  char c = buf[prefixLen];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  // Two dashes mark the closing boundary. With boundary "ab", the text "--ab-x" or "--abc" is
  // ordinary content.
  if (c == '-' && buf.size() > prefixLen + 1 && buf[prefixLen + 1] == '-') return +1;
  return -1;
}

// Accepts any disposition type, unlike FormName, which insists on form-data.
std::string ParamOfDisposition(const MIMEHeader& h, const char* name) {
  auto mt = ParseMediaType(h.Get("Content-Disposition"));
  if (!mt) return {};
  auto it = mt->params.find(name);
  return it == mt->params.end() ? std::string() : it->second;
}

}  // namespace

std::string MultipartPart::FileName() const { return ParamOfDisposition(header, "filename"); }

std::string MultipartPart::FormName() const {
  auto mt = ParseMediaType(header.Get("Content-Disposition"));
  if (!mt || mt->type != "form-data") return {};
  auto it = mt->params.find("name");
  return it == mt->params.end() ? std::string() : it->second;
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body),
      nlDashBoundary_("\r\n--" + boundary),
      dashBoundary_("--" + boundary),
      dashBoundaryDash_("--" + boundary + "--") {}

// The returned line keeps its '\n', which lets callers compare it with nl_. Without a further '\n'
// it returns the rest of the body, possibly empty, and sets eof.
std::string_view MultipartReader::ReadLine(bool* eof) {
  size_t nl = body_.find('\n', pos_);
  *eof = nl == std::string_view::npos;
  size_t end = *eof ? body_.size() : nl + 1;
  std::string_view line = body_.substr(pos_, end - pos_);
  pos_ = end;
  return line;
}

bool MultipartReader::IsBoundaryDelimiterLine(std::string_view line) {
  if (!HasPrefix(line, dashBoundary_)) return false;
  std::string_view rest = SkipLWSP(line.substr(dashBoundary_.size()));
  // Bodies whose lines end in a bare "\n" occur in practice: switch to that
  // mode when the first boundary line shows it.
  if (partsRead_ == 0 && rest == "\n") {
    nl_ = "\n";
    // Drops the '\r', so "\r\n--ab" becomes "\n--ab" and ReadContent searches for the same line
    // ending. The partsRead_ test keeps this from running again once a part has been counted.
    nlDashBoundary_.erase(0, 1);
  }
  return rest == nl_;
}

// The line break is optional here, since the closing boundary may be the last thing in the body.
bool MultipartReader::IsFinalBoundary(std::string_view line) const {
  if (!HasPrefix(line, dashBoundaryDash_)) return false;
  std::string_view rest = SkipLWSP(line.substr(dashBoundaryDash_.size()));
  return rest.empty() || rest == nl_;
}

// Reads fields up to the blank line. A field is held in key and value until the next line shows
// that no continuation follows, and only then added. When eof is set on return, NextPart discards
// the header and ends the walk.
Result<MIMEHeader> MultipartReader::ReadHeader(bool* eof) {
  MIMEHeader h;
  std::string key, value;
  bool have = false;
  auto flush = [&]() {
    if (have) h.Add(key, std::string(TrimSpace(value)));
    have = false;
  };
  for (bool first = true;; first = false) {
    std::string_view line = ReadLine(eof);
    if (*eof && line.empty()) return h;  // cut off in the header: the body ends here
    // Both endings are stripped whatever nl_ says, so header lines may mix them.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      flush();
      return h;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      // A continuation needs a field to extend, so it cannot open the header.
      if (first || !have)
        return Fail("malformed MIME header initial line: " + std::string(line));
      // Folded lines are joined by one space: "a" followed by "   b" gives "a b".
      value += ' ';
      value.append(TrimSpace(line));
      continue;
    }
    size_t colon = line.find(':');
    // Rejects an empty name and blanks before the colon, as in "Name : x".
    if (colon == std::string_view::npos || colon == 0 ||
        line[colon - 1] == ' ' || line[colon - 1] == '\t')
      return Fail("malformed MIME header line: " + std::string(line));
    flush();
    if (!ValidHeaderKey(line.substr(0, colon)))
      return Fail("malformed MIME header line: " + std::string(line));
    key = CanonicalHeaderKey(line.substr(0, colon));
    value.assign(TrimSpace(line.substr(colon + 1)));
    have = true;
    if (*eof) {
      flush();
      return h;
    }
  }
}

// Copies the content into part and leaves pos_ at the line break before the boundary, or at the
// end of the body when no boundary follows.
MultipartPart MultipartReader::ReadContent(MultipartPart part) {
  std::string_view rest = body_.substr(pos_);
  // A part may end at once with a boundary that has no newline before it.
  if (HasPrefix(rest, dashBoundary_) && MatchAfterPrefix(rest, dashBoundary_.size()) > 0)
    return part;
  size_t from = 0;
  for (;;) {
    size_t i = rest.find(nlDashBoundary_, from);
    if (i == std::string_view::npos) break;
    if (MatchAfterPrefix(rest.substr(i), nlDashBoundary_.size()) > 0) {
      part.content.assign(rest.substr(0, i));
      pos_ += i;
      return part;
    }
    // The boundary text was only the start of something longer, so it stays in the content and the
    // search resumes behind it.
    from = i + nlDashBoundary_.size();
  }
  // Cut off: keep back a tail that could still have become a boundary.
  size_t keep = rest.size();
  size_t lastNL = rest.find_last_of(nlDashBoundary_[0]);
  // With boundary "abc", a body ending in "data\r\n--a" yields "data".
  if (lastNL != std::string_view::npos &&
      HasPrefix(nlDashBoundary_, rest.substr(lastNL)))
    keep = lastNL;
  part.content.assign(rest.substr(0, keep));
  part.truncated = true;
  pos_ = body_.size();
  return part;
}

Result<std::optional<MultipartPart>> MultipartReader::NextPart() {
  bool expectNewPart = false;
  for (;;) {
    bool eof = false;
    std::string_view line = ReadLine(&eof);
    // Checked before the EOF error, because a closing boundary without a line break also arrives
    // with eof set.
    if (eof && IsFinalBoundary(line)) return std::optional<MultipartPart>();
    if (eof) return Fail("multipart: NextPart: EOF");
    if (IsBoundaryDelimiterLine(line)) {
      // Counted before the header is read; from here on, stray lines are errors instead of
      // preamble.
      ++partsRead_;
      bool headerEOF = false;
      auto header = ReadHeader(&headerEOF);
      if (!header) return Fail(header.error());
      if (headerEOF) return std::optional<MultipartPart>();
      MultipartPart part;
      part.header = std::move(*header);
      return std::optional<MultipartPart>(ReadContent(std::move(part)));
    }
    if (IsFinalBoundary(line)) return std::optional<MultipartPart>();
    if (expectNewPart)
      return Fail("multipart: expecting a new Part; got line " + std::string(line));
    if (partsRead_ == 0) continue;  // preamble
    // This is the line break ReadContent left behind. One is allowed, and the next line must then
    // be a boundary.
    if (line == nl_) {
      expectNewPart = true;
      continue;
    }
    return Fail("multipart: unexpected line in Next(): " + std::string(line));
  }
}

Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto mt = ParseMediaType(contentType);
  if (!mt) return Fail(mt.error());
  if (!HasPrefix(mt->type, "multipart/")) return Fail("request Content-Type isn't multipart/form-data");
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty()) return Fail("no multipart boundary param in Content-Type");
  return it->second;
}

MultipartWriter::MultipartWriter() {
  // 30 random bytes become 60 hex digits.
  unsigned char raw[30];
  SecureRandomBytes(raw, sizeof raw);
  boundary_ = HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

Status MultipartWriter::CreatePart(const MIMEHeader& header) {
  std::vector<std::string> keys;
  for (const auto& kv : header.entries()) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end());
  // The line break before a later boundary belongs to the delimiter, so the content written before
  // it does not gain two bytes when read back.
  std::string block = parts_ > 0 ? "\r\n--" : "--";
  block += boundary_;
  block += "\r\n";
  for (const auto& k : keys) {
    for (const auto& v : *header.entries().get(k)) {
      // Values come from parsed lines, but never let a line break through.
      if (v.find_first_of("\r\n") != std::string::npos || k.find_first_of("\r\n:") != std::string::npos)
        return Fail("multipart: invalid header field " + k);
      block += k;
      block += ": ";
      block += v;
      block += "\r\n";
    }
  }
  block += "\r\n";
  // The block is appended only after all fields have passed, so a failed call leaves out_ and
  // parts_ unchanged.
  out_ += block;
  ++parts_;
  return {};
}

void MultipartWriter::Close() {
  out_ += "\r\n--";
  out_ += boundary_;
  out_ += "--\r\n";
}

}  // namespace zolt::platform
