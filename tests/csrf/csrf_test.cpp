/*
 * Exercises the token functions in the order a request uses them: a secret is brought to length, a
 * token is signed into a cookie, and a masked copy goes into a form field and is matched against
 * the real token. Because padding, tokens and masks are random, the tests compare results with
 * each other rather than with fixed strings.
 */
#include <gtest/gtest.h>

#include "csrf/csrf_token.h"

namespace zolt::csrf {
namespace {

TEST(CSRF, SecretSetup) {
  std::string five = SetupSecret("abcde");
  ASSERT_EQ(five.size(), 32u);
  EXPECT_EQ(five.substr(0, 5), "abcde");
  EXPECT_NE(SetupSecret("abcde"), five);  // random padding
  std::string forty(40, 'k');
  // A secret already longer than 32 characters is neither cut nor padded.
  EXPECT_EQ(SetupSecret(forty), forty);
  EXPECT_EQ(SetupSecret("").size(), 32u);
}

TEST(CSRF, CookieIsSignedWithTheKeyAndName) {
  std::string token = NewRealToken();
  std::string cookie = EncodeCookie("key-1", "zolt-CSRF", token);
  EXPECT_EQ(DecodeCookie("key-1", "zolt-CSRF", cookie), token);
  EXPECT_EQ(DecodeCookie("key-2", "zolt-CSRF", cookie), std::nullopt);
  EXPECT_EQ(DecodeCookie("key-1", "other", cookie), std::nullopt);
  std::string tampered = cookie;
  // The replacement depends on the present character, so the cookie is changed whatever the random
  // token gave.
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(DecodeCookie("key-1", "zolt-CSRF", tampered), std::nullopt);
  for (const char* junk : {"", ".", "abc", "a.b", "====.====", "\xff\xfe.\x01"})
    EXPECT_EQ(DecodeCookie("key-1", "zolt-CSRF", junk), std::nullopt) << junk;
}

TEST(CSRF, MaskedTokensDifferButMatch) {
  std::string token = NewRealToken();
  std::string a = MaskToken(token), b = MaskToken(token);
  EXPECT_NE(a, b);
  EXPECT_TRUE(Matches(a, token));
  EXPECT_TRUE(Matches(b, token));
  EXPECT_FALSE(Matches(a, NewRealToken()));
  EXPECT_FALSE(Matches("", token));
  EXPECT_FALSE(Matches(a.substr(1), token));
  EXPECT_FALSE(Matches(std::string(88, '%'), token));
}

TEST(CSRF, TokenFieldEscapesItsParts) {
  EXPECT_EQ(TokenField("zolt-CSRF", "ab+/="), R"(<input type="hidden" name="zolt-CSRF" value="ab+/=">)");
  EXPECT_EQ(TokenField("a\"><script>", "v"),
            R"(<input type="hidden" name="a&#34;&gt;&lt;script&gt;" value="v">)");
}

}  // namespace
}  // namespace zolt::csrf
