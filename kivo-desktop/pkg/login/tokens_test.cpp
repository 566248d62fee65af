/*
 * Covers both decoders: the fields and claims they read, the malformed input they refuse, and that
 * no error text repeats a token. The bad inputs that matter for the last point contain "secret",
 * which is then searched for in the message.
 */
#include "pkg/login/tokens.h"

#include <gtest/gtest.h>

#include "pkg/base/encoding.h"

namespace kivo::login {
namespace {

TEST(DecodeTokensTest, ReadsEveryStringField) {
  auto t = DecodeTokens(R"({"localId":"u","email":"e","displayName":"d","photoUrl":"p","idToken":"i",)"
                        R"("refreshToken":"r","expiresIn":"3600","other":5})");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(*t, (Tokens{"u", "e", "d", "p", "i", "r", "3600"}));
  // A null field and an absent one both end up as an empty string.
  auto sparse = DecodeTokens(R"({"idToken":"i","photoUrl":null})");
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->IdToken, "i");
  EXPECT_TRUE(sparse->PhotoUrl.empty());
}

TEST(DecodeTokensTest, RefusesOtherTypesWithoutQuotingTheAnswer) {
  // In turn: a number where a string belongs, an array, an object cut short, and text that isn't
  // JSON.
  for (std::string_view bad :
       {R"({"idToken":"secret-id","expiresIn":3600})", R"(["secret-id"])", R"({"idToken":"secret-id")", "secret-id"}) {
    auto t = DecodeTokens(bad);
    ASSERT_FALSE(t.has_value()) << bad;
    EXPECT_EQ(t.error().message().find("secret"), std::string::npos) << t.error().message();
  }
  // The message may name the key, but not its value.
  EXPECT_EQ(DecodeTokens(R"({"expiresIn":3600})").error().message(),
            R"(decoding the token answer: "expiresIn" is not a string)");
}

TEST(DecodeJwtClaimsTest, DecodesThePayloadOnly) {
  std::string token = "eyJhbGciOiJub25lIn0." +
                      base::Base64UrlEncode(std::string_view(R"({"exp":1700000000,"iss":"x"})")) + ".c2lnbmF0dXJl";
  auto claims = DecodeJwtClaims(token);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  EXPECT_EQ((*claims)["exp"], 1700000000);
  // In turn: one dot, three dots, a payload that isn't base64url, a JSON array, and broken JSON.
  for (const std::string& bad : std::vector<std::string>{
           "secret.only", "a.b.c.d", "a.%%%.c", "a." + base::Base64UrlEncode(std::string_view("[1]")) + ".c",
           "a." + base::Base64UrlEncode(std::string_view("secret{")) + ".c"}) {
    auto r = DecodeJwtClaims(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace kivo::login
