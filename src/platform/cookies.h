// Cookies as an HTTP server reads them from a request's "Cookie" headers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolt::platform {

struct Cookie {
  std::string Name;
  std::string Value;
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

// The pairs of every line, in order. Each line is split at ";" and each
// piece trimmed; a piece is "name=value" or a bare name. The name must be a
// token; the value may stand in double quotes, which are removed, and must
// then consist of printable ASCII other than double quote, ";" and "\".
// Pieces that break these rules are left out; when rejected is given, they
// are appended to it as written (name before the first "=", raw value after
// it), because a backend may well read what this parser refuses.
std::vector<Cookie> ParseCookies(const std::vector<std::string>& lines,
                                 std::vector<Cookie>* rejected = nullptr);
// The same for one line, its pairs appended to cookies.
void AppendCookies(std::string_view line, std::vector<Cookie>& cookies,
                   std::vector<Cookie>* rejected = nullptr);

}  // namespace zolt::platform
