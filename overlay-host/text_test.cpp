#include "text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

namespace kivo::overlay_host {
namespace {

TEST(Text, Utf8AndUtf16RoundTripAndReplaceInvalidInput) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"Sim", u"Sim"},
      {"d\xc3\xa9lta \xe2\x88\x92 \xf0\x9f\x8f\x81", u"d\u00e9lta \u2212 \U0001F3C1"},
  };
  for (const auto& [utf8, utf16] : cases) {
    EXPECT_EQ(Utf8ToUtf16(utf8), utf16);
    EXPECT_EQ(Utf16ToUtf8(utf16), utf8);
  }
  EXPECT_EQ(Utf8ToUtf16("a\xff" "b"), u"a\uFFFDb");
  EXPECT_EQ(Utf8ToUtf16("\xc0\xaf"), u"\uFFFD");          // overlong
  EXPECT_EQ(Utf8ToUtf16("\xed\xa0\x80"), u"\uFFFD");      // encoded surrogate
  EXPECT_EQ(Utf8ToUtf16("\xe2\x88"), u"\uFFFD");          // cut short
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xef\xbf\xbd");  // lone surrogate
}

TEST(Text, NumbersSaturateIntoThirtyTwoBits) {
  const std::pair<double, std::int32_t> truncations[] = {
      {12.9, 12}, {-12.9, -12}, {2147483647.9, INT_MAX}, {-2147483648.5, INT_MIN}, {1e300, INT_MAX},
      {-1e300, INT_MIN}, {std::numeric_limits<double>::infinity(), INT_MAX}, {std::nan(""), 0},
  };
  for (auto [in, out] : truncations) EXPECT_EQ(TruncateToInt32(in), out) << in;
  const std::pair<float, std::int32_t> roundings[] = {{2.5f, 3}, {-2.5f, -3}, {449.99f, 450}, {3e9f, INT_MAX}};
  for (auto [in, out] : roundings) EXPECT_EQ(RoundToInt32(in), out) << in;
  EXPECT_EQ(SaturateToInt32(std::int64_t{INT_MAX} + 5), INT_MAX);
}

}  // namespace
}  // namespace kivo::overlay_host
