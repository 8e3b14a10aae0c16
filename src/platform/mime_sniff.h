// Content-type detection by the WHATWG MIME Sniffing algorithm, as web
// servers apply it: at most the first 512 bytes are considered, and the
// answer is "application/octet-stream" when nothing matches.
#pragma once

#include <string>
#include <string_view>

namespace zolt::platform {

std::string DetectContentType(std::string_view data);

}  // namespace zolt::platform
