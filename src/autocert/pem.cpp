/*
 * Turns bytes into PEM text through an OpenSSL memory BIO, and scans PEM text back into bytes by
 * hand with string views. PemDecode walks a cursor forward with getLine: it finds a BEGIN line,
 * steps over headers, matches the END line and decodes the base64 between them. A failed check
 * resumes the search from wherever the cursor stands, so a later block can still be found.
 */
#include "autocert/pem.h"

#include <openssl/pem.h>

#include "platform/base64.h"
#include "platform/openssl_ptr.h"

namespace zolt::autocert {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kNewlineBegin = "\n-----BEGIN ";
constexpr std::string_view kNewlineEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// One line without its line break and trailing blanks, tabs or carriage
// returns; *rest is what follows the line break.
std::string_view getLine(std::string_view data, std::string_view* rest) {
  size_t i = data.find('\n');
  std::string_view line;
  if (i == std::string_view::npos) {
    line = data;
    *rest = {};
  } else {
    line = data.substr(0, i);
    *rest = data.substr(i + 1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

std::string PemEncode(std::string_view type, std::string_view bytes) {
  // A memory BIO fails only when memory runs out; what it holds then is
  // returned as it is.
  platform::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  std::string name(type);
  // The return value counts the body's characters, 0 for an empty body.
  PEM_write_bio(bio.get(), name.c_str(), "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n > 0 ? n : 0));
}

std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest_out) {
  // The scan moves its own cursor, so *rest_out still holds data when no block is found.
  std::string_view rest = data;
  *rest_out = data;
  for (;;) {
    // BEGIN counts only at the cursor, which stands at the start of a line, or right after a line
    // break; in the middle of a line it is ignored.
    if (rest.substr(0, kBegin.size()) == kBegin) {
      rest.remove_prefix(kBegin.size());
    } else if (size_t i = rest.find(kNewlineBegin); i != std::string_view::npos) {
      rest.remove_prefix(i + kNewlineBegin.size());
    } else {
      return std::nullopt;
    }
    std::string_view typeLine = getLine(rest, &rest);
    if (typeLine.size() < kDashes.size() ||
        typeLine.substr(typeLine.size() - kDashes.size()) != kDashes) {
      continue;
    }
    typeLine.remove_suffix(kDashes.size());

    // Headers ("Name: value" lines) are skipped; their values are not used.
    bool headers = false;
    for (;;) {
      if (rest.empty()) return std::nullopt;
      std::string_view next;
      std::string_view line = getLine(rest, &next);
      // The first line without a colon belongs to the body, so rest is left at its start.
      if (line.find(':') == std::string_view::npos) break;
      headers = true;
      rest = next;
    }

    size_t endIndex;
    size_t trailerIndex;
    // With neither headers nor body, END follows at once and the line break before it is already
    // consumed, so the marker is matched without that break: 9 characters instead of 10.
    if (!headers && rest.substr(0, kNewlineEnd.size() - 1) == kNewlineEnd.substr(1)) {
      endIndex = 0;
      trailerIndex = kNewlineEnd.size() - 1;
    } else {
      endIndex = rest.find(kNewlineEnd);
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + kNewlineEnd.size();
    }
    std::string_view trailer = rest.substr(trailerIndex);
    size_t trailerLen = typeLine.size() + kDashes.size();
    if (trailer.size() < trailerLen) continue;
    std::string_view restOfEndLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    if (trailer.substr(0, typeLine.size()) != typeLine ||
        trailer.substr(typeLine.size()) != kDashes) {
      continue;
    }
    std::string_view ignored;
    if (!getLine(restOfEndLine, &ignored).empty()) continue;

    std::string body;
    for (char ch : rest.substr(0, endIndex)) {
      if (ch != ' ' && ch != '\t') body += ch;
    }
    std::optional<std::string> bytes = platform::Base64Decode(body);
    if (!bytes) continue;
    // Either way this offset lies inside the END line: just after "-----END " for the empty body
    // above, on that marker's last space otherwise. getLine then moves to the following line.
    getLine(rest.substr(endIndex + kNewlineEnd.size() - 1), &rest);
    *rest_out = rest;
    return PemBlock{std::string(typeLine), std::move(*bytes)};
  }
}

}  // namespace zolt::autocert
