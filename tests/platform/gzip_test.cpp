// Unpacking of request bodies: the codings and stream forms clients send,
// the bound that stops a small body from unpacking into a huge one, and
// the streams that must not be taken for whole.
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/gzip.h"

namespace zolt::platform {
namespace {

// data packed as a zlib stream (windowBits 15) or a raw deflate stream (-15).
std::string Deflate(const std::string& data, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Unpack, CodingsBoundsAndBrokenStreams) {
  const std::string text = "b=2&a=x+y&q=%3Cscript%3E";
  const std::string bomb(3 << 20, 'a');
  struct Case {
    std::string label;
    std::string packed;
    BodyCoding coding;
    size_t maxOut;
    bool ok;
    std::string out;  // the result, or the error's text
  };
  const Case cases[] = {
      {"gzip", Gzip(text), BodyCoding::Gzip, 1024, true, text},
      {"gzip members in a row", Gzip("b=2&") + Gzip("a=1"), BodyCoding::Gzip, 1024, true,
       "b=2&a=1"},
      {"deflate as a zlib stream", Deflate(text, 15), BodyCoding::Deflate, 1024, true, text},
      {"deflate as a raw stream", Deflate(text, -15), BodyCoding::Deflate, 1024, true, text},
      {"empty data", Gzip(""), BodyCoding::Gzip, 1024, true, ""},
      {"exactly the bound", Gzip(text), BodyCoding::Gzip, text.size(), true, text},
      {"one byte over the bound: all of it", Gzip(text), BodyCoding::Gzip, text.size() - 1, true,
       text},
      {"a bomb stops one byte past the bound", Gzip(bomb), BodyCoding::Gzip, 1 << 20, true,
       std::string((1 << 20) + 1, 'a')},
      {"a cut-off bomb still tells its size", Gzip(bomb).substr(0, 3000), BodyCoding::Gzip, 1 << 20,
       true, std::string((1 << 20) + 1, 'a')},
      {"cut off", Gzip(text).substr(0, 15), BodyCoding::Gzip, 1024, false, "gzip: unexpected EOF"},
      {"cut-off deflate", Deflate(text, 15).substr(0, 8), BodyCoding::Deflate, 1024, false,
       "deflate: unexpected EOF"},
      {"nothing at all", "", BodyCoding::Gzip, 1024, false, "gzip: unexpected EOF"},
      {"not gzip", "b=2&a=1", BodyCoding::Gzip, 1024, false, "gzip: incorrect header check"},
      {"bytes after the gzip stream", Gzip(text) + "junk", BodyCoding::Gzip, 1024, false,
       "gzip: data after the end of the stream"},
      {"bytes after the deflate stream", Deflate(text, 15) + "junk", BodyCoding::Deflate, 1024,
       false, "deflate: data after the end of the stream"},
      {"a gzip stream sent as deflate", Gzip(text), BodyCoding::Deflate, 1024, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = Unpack(c.packed, c.coding, c.maxOut);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
    if (c.ok) {
      EXPECT_EQ(got->size(), c.out.size());
      EXPECT_TRUE(*got == c.out);
    } else if (!c.out.empty()) {
      EXPECT_EQ(got.error().message(), c.out);
    }
  }
}

// Whole-buffer unpacking takes only well-formed rows of gzip members and
// must then give what zlib's stream gives; everything else it leaves to
// zlib (nullopt), whatever the damage: every cut and a flipped byte at
// every place of a two-member stream, a header check value, padding.
TEST(GunzipWhole, AgreesWithTheStreamOrDeclines) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "<tr><td>item " + std::to_string(i) + "</td></tr>\n";
  const std::string two = Gzip(text) + Gzip("tail");
  const size_t big = 1 << 20;
  ASSERT_EQ(GunzipWhole(two, big, false), std::optional<std::string>(text + "tail"));
  EXPECT_EQ(GunzipWhole("", big, false), std::optional<std::string>(""));
  EXPECT_EQ(GunzipWhole(Gzip(""), big, false), std::optional<std::string>(""));

  std::vector<std::string> inputs;
  for (size_t n = 1; n < two.size(); ++n) inputs.push_back(two.substr(0, n));
  for (size_t i = 0; i < two.size(); ++i) {
    std::string flipped = two;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x41);
    inputs.push_back(flipped);
  }
  std::string checked = Gzip("ab");
  checked[3] = static_cast<char>(checked[3] | 0x02);  // FHCRC, with a wrong check value
  checked.insert(10, "\0\0", 2);
  inputs.push_back(checked);
  inputs.push_back(Gzip("ab") + std::string(8, '\0'));
  inputs.push_back(Gzip("ab") + "junk");
  for (const auto& in : inputs) {
    auto whole = GunzipWhole(in, big, false);
    if (!whole) continue;
    auto stream = Unpack(in, BodyCoding::Gzip, big);
    ASSERT_TRUE(stream) << "taken whole but refused by the stream: " << stream.error().message();
    EXPECT_TRUE(*whole == *stream);
  }
  EXPECT_FALSE(GunzipWhole(checked, big, false));
  EXPECT_FALSE(GunzipWhole(Gzip("ab") + "junk", big, true));
  EXPECT_FALSE(GunzipWhole(Gzip("ab") + std::string(8, '\0'), big, false));
  EXPECT_EQ(GunzipWhole(Gzip("ab") + std::string(8, '\0'), big, true),
            std::optional<std::string>("ab"));

  // The bound: exactly it is taken, one byte more is left to zlib, also
  // when the trailer's size understates the members before it.
  EXPECT_EQ(GunzipWhole(two, text.size() + 4, false), std::optional<std::string>(text + "tail"));
  EXPECT_FALSE(GunzipWhole(two, text.size() + 3, false));
  EXPECT_EQ(GunzipWhole(Gzip("x") + Gzip(text), big, false),
            std::optional<std::string>("x" + text));
  // Room is made for what the packed bytes can hold, not for what a
  // trailer claims: a page that packs down a thousandfold still unpacks.
  const std::string zeros(big, '\0');
  EXPECT_EQ(GunzipWhole(Gzip(zeros), big, false), std::optional<std::string>(zeros));
}

}  // namespace
}  // namespace zolt::platform
