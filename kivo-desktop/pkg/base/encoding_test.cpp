/*
 * Checks the encoders against fixed texts and round trips, and the decoders and the UTF-8 check
 * also against malformed input, where each bad text breaks a particular rule of length, alphabet,
 * padding or leftover bits.
 */
#include "pkg/base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::base {
namespace {

TEST(HexTest, RoundTripAndErrors) {
  // The explicit length keeps the leading NUL, which would otherwise end the literal at once.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x7f\xff\xab", 4)), "007fffab");
  EXPECT_EQ(HexEncode(std::vector<std::uint8_t>{0xde, 0xad}), "dead");
  EXPECT_EQ(HexDecode("007FffAb").value(), std::string("\x00\x7f\xff\xab", 4));
  EXPECT_EQ(HexDecode("").value(), "");
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
  EXPECT_FALSE(HexDecode("0g").has_value());
}

// RFC 4648 test vectors.
TEST(Base64Test, StandardVectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded).value(), plain) << encoded;
  }
}

TEST(Base64Test, RejectsMalformed) {
  // "Zm-v" uses the other alphabet, and "Zh==" leaves the bits 0001 after its one byte. "Zm9v===="
  // and "Zg==Zg==" pass the padding check and fail in the decoder, on a '=' that was not stripped.
  for (std::string_view bad : {"Zg", "Zg=", "Zm9v=", "Z===", "Zm9", "Zm-v", "Zh==", "Zm9v====", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(Base64UrlTest, UnpaddedAndPaddedInput) {
  EXPECT_EQ(Base64UrlEncode(std::string_view("\xfb\xff\xbf", 3)), "-_-_");
  EXPECT_EQ(Base64UrlEncode(std::string_view("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(Base64UrlEncode(std::vector<std::uint8_t>{'f'}), "Zg");
  EXPECT_EQ(Base64UrlDecode("-_8").value(), "\xfb\xff");
  EXPECT_EQ(Base64UrlDecode("-_8=").value(), "\xfb\xff");
  EXPECT_EQ(Base64UrlDecode("Zg==").value(), "f");
  EXPECT_EQ(Base64UrlDecode("Zg").value(), "f");
  // Padding is optional here but must be right when present, so "Zg=" fails while "Zg" decodes.
  for (std::string_view bad : {"Z", "Zg=", "+/8", "Zh", "Zm9vY", "Zg==="}) {
    EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  }
}

TEST(Base64UrlTest, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 is one more than a multiple of 3, so successive lengths go through all three sizes of the
  // last group.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    std::string part = all.substr(0, n);
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(part)).value(), part);
    EXPECT_EQ(Base64Decode(Base64Encode(part)).value(), part);
  }
}

TEST(ValidUtf8Test, RefusesMalformedSequences) {
  // The last three are an overlong '/', the surrogate U+D800 and a value just above U+10FFFF.
  const std::pair<std::string, bool> cases[] = {
      {"", true},           {"plain", true},         {"\u00fcn\u00efcode \u2713", true},
      {"\U0001f600", true}, {"\xff", false},         {"a\xc3", false},
      {"\xc0\xaf", false},  {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ValidUtf8(text), want) << HexEncode(text);
}

}  // namespace
}  // namespace kivo::base
