// PEM text (RFC 7468 blocks with 64-character base64 lines), read with the
// same leniency as common PEM readers: text before a block is skipped,
// headers inside a block are ignored, and a malformed block is passed over
// in the search for the next one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolt::autocert {

struct PemBlock {
  std::string type;
  std::string bytes;
};

// "-----BEGIN type-----", base64 lines of 64 characters, "-----END type-----",
// each line ending in a line break.
std::string PemEncode(std::string_view type, std::string_view bytes);

// The first well-formed block of data, with *rest set to the text after the
// block's END line; none (and *rest = data) when there is no such block.
std::optional<PemBlock> PemDecode(std::string_view data, std::string_view* rest);

}  // namespace zolt::autocert
