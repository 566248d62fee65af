/*
 * Pins header lookup and replacement, form escaping, and the short duration text that the
 * transport's timeout errors quote.
 */
#include "pkg/httpclient/http.h"

#include <gtest/gtest.h>

namespace kivo::httpclient {
namespace {

TEST(HeadersTest, NamesCompareWithoutCaseAndSetReplacesEveryValue) {
  Headers h;
  h.Add("Authorization", "old");
  h.Add("authorization", "older");
  h.Add("Accept", "*/*");
  h.Set("AUTHORIZATION", "token");
  EXPECT_EQ(h.Get("authorization"), "token");
  // Set folded both Authorization values into one; Accept is the second entry.
  EXPECT_EQ(h.All().size(), 2u);
  h.Del("accept");
  EXPECT_FALSE(h.Get("Accept").has_value());
}

TEST(FormEncodeTest, EscapesLikeAFormPost) {
  // Left unescaped, the & inside a value would start another pair.
  EXPECT_EQ(FormEncode({{"redirect_uri", "http://127.0.0.1:5/callback"}, {"a b", "x&y=z~._-"}}),
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&a+b=x%26y%3Dz~._-");
  EXPECT_EQ(FormEncode({}), "");
}

TEST(FormatDurationTest, ShortForms) {
  using namespace std::chrono_literals;
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  EXPECT_EQ(FormatDuration(30s), "30s");
  EXPECT_EQ(FormatDuration(10min), "10m");
  // 90 s splits into 1m and 30s, while 10min above drops its zero seconds.
  EXPECT_EQ(FormatDuration(90s), "1m30s");
}

}  // namespace
}  // namespace kivo::httpclient
