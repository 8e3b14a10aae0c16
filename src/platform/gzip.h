// gzip packing and unpacking of whole bodies held in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zolt::platform {

enum class GunzipFailure { None, Header, Data };

// Unpacks a gzip stream (several members in a row are read as one).
// failure tells an invalid header from broken data; unpacked data larger
// than maxOut is refused as broken data.
Result<std::string> Gunzip(std::string_view packed, size_t maxOut, GunzipFailure* failure);

// Packs data as one gzip member at the default compression level.
std::string Gzip(std::string_view data);

}  // namespace zolt::platform
