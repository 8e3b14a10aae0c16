/*
 * Pins down two ways of reading Base64 and two ways of writing it. The strict decoder is checked
 * against a table and then against the padded encoder by round trips. The lenient decoder takes a
 * flag for the URL alphabet and is checked both against the unpadded URL encoder and on its own
 * odd inputs.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

namespace zolt::platform {
namespace {

TEST(Base64, StrictPadding) {
  struct Case {
    const char* in;
    const char* want;  // null: refused
  } cases[] = {
      {"Zm9v", "foo"},          {"Zm8=", "fo"},    {"Zg==", "f"},
      {"Zm9v\nYmFy", "foobar"}, {"", ""},          {"Zg=", nullptr},
      {"Zm9v=", nullptr},       {"Z", nullptr},    {"Zg==Zg==", nullptr},
      {"Zm9*", nullptr},        {"Z===", nullptr},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Lengths 256 down to 252 cover all three remainders modulo 3, and so each form of padding.
  for (size_t n = 0; n < 5; ++n) {
    EXPECT_EQ(Base64Decode(Base64Encode(bytes.substr(n))), bytes.substr(n));
  }
}

TEST(Base64, URLAlphabetWithoutPadding) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URL(c.in), c.want) << c.want;
    // The lenient decoder refuses empty input, unlike the strict one, so the empty string does not
    // survive this round trip.
    EXPECT_EQ(Base64DecodeLenient(c.want, true).value_or("<refused>"),
              c.in.empty() ? "<refused>" : c.in)
        << c.want;
  }
}

// The CSRF tokens are read the way OpenSSL's block decoder reads them.
TEST(Base64, LenientDecodingIsOpenSSLs) {
  struct Case {
    const char* in;
    bool url;
    const char* want;  // null: refused
  } cases[] = {
      {"Zm9v", false, "foo"},      {"Zg==", false, "f"},     {" Zm9v   ", false, "foo"},
      {"=Zg=", false, "\x01\x98"}, {"", false, nullptr},     {"Zg=", false, nullptr},
      {"Zm9*", false, nullptr},    {"Zg", true, "f"},        {"Zm+v", true, nullptr},
      {"Zm/v", true, nullptr},     {"Zm-_", true, "fo\xbf"},
  };
  // A leading '=' counts as six zero bits: "=Zg=" reads as 0, 25, 38, 0, giving bytes 01 98 once
  // the one trailing '=' drops the third.
  for (const auto& c : cases) {
    auto got = Base64DecodeLenient(c.in, c.url);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
}

}  // namespace
}  // namespace zolt::platform
