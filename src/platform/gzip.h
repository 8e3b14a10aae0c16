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

// The content codings a request body may come packed in.
enum class BodyCoding { Gzip, Deflate };

// Unpacks data packed with coding: gzip (several members in a row are read
// as one) or deflate (a zlib stream, or a raw deflate stream as some
// clients send it). Once the output grows past maxOut the unpacking stops
// and returns maxOut + 1 bytes, whatever the rest of the input holds, so a
// caller tells an over-large body by its size. Fails for a damaged or
// cut-off stream and for bytes after its end.
Result<std::string> Unpack(std::string_view packed, BodyCoding coding, size_t maxOut);

// Packs data as one gzip member at the default compression level.
std::string Gzip(std::string_view data);

}  // namespace zolt::platform
