/*
 * Checks the text and number conversions with tables of inputs and expected results. The cases
 * concentrate on the edges: malformed UTF-8, limits that fall inside a character or an escape, and
 * numbers beyond 32 bits.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

namespace kivo::overlay_host {
namespace {

TEST(Text, Utf8AndUtf16RoundTripAndReplaceInvalidInput) {
  // The second case covers sequences of one to four bytes; the four-byte one must become a
  // surrogate pair and come back as the same bytes.
  const std::pair<std::string, std::u16string> cases[] = {
      {"Sim", u"Sim"},
      {"d\xc3\xa9lta \xe2\x88\x92 \xf0\x9f\x8f\x81", u"d\u00e9lta \u2212 \U0001F3C1"},
  };
  for (const auto& [utf8, utf16] : cases) {
    EXPECT_EQ(Utf8ToUtf16(utf8), utf16);
    EXPECT_EQ(Utf16ToUtf8(utf16), utf8);
  }
  // The literal is split because a hex escape takes in every hex digit that follows, and 'b' is
  // one.
  EXPECT_EQ(Utf8ToUtf16("a\xff"
                        "b"),
            u"a\uFFFDb");
  EXPECT_EQ(Utf8ToUtf16("\xc0\xaf"), u"\uFFFD");                         // overlong
  EXPECT_EQ(Utf8ToUtf16("\xed\xa0\x80"), u"\uFFFD");                     // encoded surrogate
  EXPECT_EQ(Utf8ToUtf16("\xe2\x88"), u"\uFFFD");                         // cut short
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xef\xbf\xbd");  // lone surrogate
}

TEST(Text, LogTextEscapesAndCutsBetweenCharacters) {
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"plain d\u00e9lta", std::string::npos, "plain d\u00e9lta"},
      {std::string("a\0b\x1f\x7f", 5), std::string::npos, "a\\u0000b\\u001F\\u007F"},
      {"back\\slash", std::string::npos, "back\\\\slash"},
      {"bad \xff\xc3 end", std::string::npos, "bad \\xFF\\xC3 end"},
      {"\xe2\x88", std::string::npos, "\\xE2\\x88"},  // a character cut short is bytes
      {"ab\u00e9", 3, "ab"},
      {"ab\u00e9", 4, "ab\u00e9"},
      {std::string("ab\0", 3), 7, "ab"},  // never half an escape
      {"\U0001F3C1x", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(c.in, c.max), c.out) << c.in;
  EXPECT_EQ(LogText(std::string(3000, 'x')), std::string(2047, 'x'));  // no more than a log message holds
  const std::pair<std::string, std::size_t> prefixes[] = {
      {"abc", 2}, {"a\u00e9", 2}, {"a\u00e9", 3}, {"\U0001F3C1", 0}, {"\U0001F3C1", 4}, {"\xff\xff\xff", 2},
  };
  const std::size_t want[] = {2, 1, 3, 0, 4, 2};
  for (std::size_t i = 0; i < std::size(prefixes); ++i) {
    const auto& [text, max] = prefixes[i];
    EXPECT_EQ(Utf8Prefix(text, max), want[i]) << text << " " << max;
  }
  // Three of the character's four bytes would fit, the furthest Utf8Prefix has to back up.
  EXPECT_EQ(Utf8Prefix("\U0001F3C1", 3), 0u);
}

TEST(Text, NumbersSaturateIntoThirtyTwoBits) {
  // 2147483647.9 and -2147483648.5 lie just past the limits, where the fraction alone takes the
  // value out of range.
  const std::pair<double, std::int32_t> truncations[] = {
      {12.9, 12},
      {-12.9, -12},
      {2147483647.9, INT_MAX},
      {-2147483648.5, INT_MIN},
      {1e300, INT_MAX},
      {-1e300, INT_MIN},
      {std::numeric_limits<double>::infinity(), INT_MAX},
      {std::nan(""), 0},
  };
  for (auto [in, out] : truncations) EXPECT_EQ(TruncateToInt32(in), out) << in;
  // The halves go away from zero on both sides, where rounding to even would give 2 and -2.
  const std::pair<float, std::int32_t> roundings[] = {{2.5f, 3}, {-2.5f, -3}, {449.99f, 450}, {3e9f, INT_MAX}};
  for (auto [in, out] : roundings) EXPECT_EQ(RoundToInt32(in), out) << in;
  EXPECT_EQ(SaturateToInt32(std::int64_t{INT_MAX} + 5), INT_MAX);
}

}  // namespace
}  // namespace kivo::overlay_host
