#include "platform/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace zolt::platform {

namespace {

std::string ZError(const z_stream& zs, const char* fallback) {
  return zs.msg ? std::string("gzip: ") + zs.msg : std::string(fallback);
}

}  // namespace

std::optional<std::string> GunzipWhole(std::string_view packed, size_t maxOut, bool zeroPadding) {
  struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(
      libdeflate_alloc_decompressor());
  if (!decompressor) return std::nullopt;
  // The room to unpack into: the size the last member gives in its
  // trailer (exact for one member), grown when more is needed.
  size_t room = 0;
  if (packed.size() >= 18) {
    const auto* tail = reinterpret_cast<const unsigned char*>(packed.data() + packed.size() - 4);
    room = tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<size_t>(tail[3]) << 24;
  }
  // The trailer is the sender's word: no more is made at first than
  // deflate can pack into the bytes there are (at most 1032 to 1).
  room = std::min({std::max<size_t>(room, 4096), maxOut, packed.size() * 1032 + 4096});
  std::string out(room, '\0');
  size_t pos = 0, made = 0;
  while (pos < packed.size()) {
    if (static_cast<unsigned char>(packed[pos]) != 0x1f) {
      if (pos > 0 && zeroPadding &&
          std::all_of(packed.begin() + static_cast<std::ptrdiff_t>(pos), packed.end(),
                      [](char c) { return c == 0; }))
        break;
      return std::nullopt;
    }
    // A header check value (FHCRC), which libdeflate does not verify.
    if (packed.size() - pos < 4 || (static_cast<unsigned char>(packed[pos + 3]) & 0x02))
      return std::nullopt;
    size_t used = 0, got = 0;
    const auto rc =
        libdeflate_gzip_decompress_ex(decompressor.get(), packed.data() + pos, packed.size() - pos,
                                      out.data() + made, out.size() - made, &used, &got);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE && out.size() < maxOut) {
      out.resize(std::min(std::max(out.size() * 2, out.size() + 4096), maxOut));
      continue;  // this member again, with more room
    }
    if (rc != LIBDEFLATE_SUCCESS) return std::nullopt;
    pos += used;
    made += got;
  }
  out.resize(made);
  return out;
}

Result<std::string> Gunzip(std::string_view packed, size_t maxOut, GunzipFailure* failure) {
  *failure = GunzipFailure::None;
  if (auto whole = GunzipWhole(packed, maxOut, true); whole && !packed.empty())
    return std::move(*whole);
  if (packed.size() < 10 || static_cast<unsigned char>(packed[0]) != 0x1f ||
      static_cast<unsigned char>(packed[1]) != 0x8b || packed[2] != 8) {
    *failure = GunzipFailure::Header;
    return Fail(packed.empty() ? "EOF" : "gzip: invalid header");
  }
  std::string out;
  size_t pos = 0;
  while (pos < packed.size()) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail("gzip: cannot start the decoder");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data() + pos));
    zs.avail_in = static_cast<uInt>(packed.size() - pos);
    char buf[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_DATA_ERROR && pos == 0 && zs.total_out == 0 && zs.total_in < 10) {
        *failure = GunzipFailure::Header;
        inflateEnd(&zs);
        return Fail("gzip: invalid header");
      }
      if (rc != Z_OK && rc != Z_STREAM_END) {
        std::string err =
            rc == Z_BUF_ERROR ? std::string("unexpected EOF") : ZError(zs, "gzip: invalid data");
        inflateEnd(&zs);
        *failure = GunzipFailure::Data;
        return Fail(err);
      }
      size_t got = sizeof buf - zs.avail_out;
      if (out.size() + got > maxOut) {
        inflateEnd(&zs);
        *failure = GunzipFailure::Data;
        return Fail("gzip: unpacked body is larger than " + std::to_string(maxOut) + " bytes");
      }
      out.append(buf, got);
    }
    pos += zs.total_in;
    inflateEnd(&zs);
    // Another member may follow; anything else after the first is ignored
    // only when it is padding of zero bytes.
    if (pos < packed.size() && static_cast<unsigned char>(packed[pos]) != 0x1f) {
      bool zeros = true;
      for (size_t i = pos; i < packed.size(); ++i) zeros = zeros && packed[i] == 0;
      if (zeros) break;
      *failure = GunzipFailure::Data;
      return Fail("gzip: invalid header");
    }
  }
  return out;
}

namespace {

// Whether data begins with a zlib header (RFC 1950): the deflate method, a
// window of at most 32 KB and a check value that makes the first two bytes
// a multiple of 31. A raw deflate stream rarely does.
bool ZlibHeader(std::string_view data) {
  if (data.size() < 2) return false;
  const unsigned cmf = static_cast<unsigned char>(data[0]);
  const unsigned flg = static_cast<unsigned char>(data[1]);
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

}  // namespace

Result<std::string> Unpack(std::string_view packed, BodyCoding coding, size_t maxOut) {
  const int windowBits = coding == BodyCoding::Gzip ? 15 + 16 : ZlibHeader(packed) ? 15 : -15;
  const std::string name = coding == BodyCoding::Gzip ? "gzip: " : "deflate: ";
  std::string out;
  size_t pos = 0;  // where the current stream (a gzip member) begins
  for (;;) {
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) return Fail(name + "cannot start the decoder");
    size_t fed = pos;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (zs.avail_in == 0 && fed < packed.size()) {
        // zlib counts input in 32 bits: a larger body goes in by pieces.
        const size_t n = std::min<size_t>(packed.size() - fed, 1u << 30);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data() + fed));
        zs.avail_in = static_cast<uInt>(n);
        fed += n;
      }
      char buf[65536];
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      const size_t got = sizeof buf - zs.avail_out;
      out.append(buf, std::min(got, maxOut + 1 - out.size()));
      if (out.size() > maxOut) {
        inflateEnd(&zs);
        return out;
      }
      if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed == packed.size()) {
        inflateEnd(&zs);
        return Fail(name + "unexpected EOF");
      }
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        std::string err = name + (zs.msg ? zs.msg : "invalid data");
        inflateEnd(&zs);
        return Fail(err);
      }
    }
    pos = fed - zs.avail_in;
    inflateEnd(&zs);
    if (pos == packed.size()) return out;
    if (coding != BodyCoding::Gzip || static_cast<unsigned char>(packed[pos]) != 0x1f)
      return Fail(name + "data after the end of the stream");
  }
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace zolt::platform
