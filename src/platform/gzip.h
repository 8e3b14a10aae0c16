// gzip packing and unpacking of whole bodies held in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zolt::platform {

enum class GunzipFailure { None, Header, Data };

// Unpacks a gzip stream (several members in a row are read as one).
// failure tells an invalid header from broken data; unpacked data larger
// than maxOut is refused as broken data.
Result<std::string> Gunzip(std::string_view packed, size_t maxOut, GunzipFailure* failure);

// Unpacks packed at once when it is nothing but a row of complete, valid
// gzip members (none at all when it is empty), followed by nothing or,
// when zeroPadding, by zero bytes only; with libdeflate, several times
// faster than zlib's stream. Nothing (nullopt) for any other input:
// damaged, cut off, followed by other bytes, with a header check value,
// or unpacking to more than maxOut bytes; the caller then unpacks with
// zlib, which tells what is wrong as it always has.
std::optional<std::string> GunzipWhole(std::string_view packed, size_t maxOut, bool zeroPadding);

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
