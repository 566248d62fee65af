/*
 * Pins down how versions are parsed, compared, printed and read from JSON. The parser is run over
 * a table of accepted and refused texts, the comparison over pairs that differ at different
 * places, and the JSON reader over incomplete and malformed answers.
 */
#include "pkg/update/version.h"

#include <gtest/gtest.h>

namespace kivo::update {
namespace {

TEST(VersionInformation, ParsesFourSignedNumbersOrDev) {
  struct Case {
    std::string text;
    bool ok;
    VersionInformation want;
  };
  // The rows include both sides of the 64-bit limit: 9223372036854775807 is taken, one more is
  // refused. A plus sign and a leading zero are allowed, while "+-4", a space or an empty part are
  // not.
  const Case cases[] = {
      {"1.2.3.4", true, {1, 2, 3, 4}},
      {"0.1.1.23", true, {0, 1, 1, 23}},
      {"-1.+2.03.9223372036854775807", true, {-1, 2, 3, 9223372036854775807}},
      {"dev", true, {.devBuild = true}},
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"1.2.x.4", false, {}},
      {"1.2..4", false, {}},
      {"1.2.3.4.", false, {}},
      {"1.2.3. 4", false, {}},
      {"1.2.3.+-4", false, {}},
      {"1.2.3.9223372036854775808", false, {}},
      {"Dev", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto got = VersionInformationFromString(c.text);
    // Stops the test on a mismatch, since the lines below read the value or the error.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_EQ(got.error().message(), "Invalid version name") << c.text;
    }
  }
}

TEST(VersionInformation, ComparesFromTheLeftAndDevIsAlwaysLower) {
  const VersionInformation v{1, 2, 3, 4};
  EXPECT_TRUE(v.IsLower({1, 2, 3, 5}));
  EXPECT_TRUE(v.IsLower({1, 3, 0, 0}));
  EXPECT_TRUE(v.IsLower({2, 0, 0, 0}));
  EXPECT_FALSE(v.IsLower(v));
  EXPECT_FALSE(v.IsLower({1, 2, 3, 3}));
  // The first number decides: 0 is below 1, so the nines after it don't count.
  EXPECT_FALSE(v.IsLower({0, 9, 9, 9}));
  EXPECT_TRUE(VersionInformation{.devBuild = true}.IsLower({0, 0, 0, 0}));
  // The other's dev flag is not looked at.
  EXPECT_FALSE(v.IsLower({.devBuild = true}));
  EXPECT_EQ(v.ToString(), "1.2.3.4");
  EXPECT_EQ(VersionInformation{.devBuild = true}.ToString(), "dev");
  EXPECT_EQ((VersionInformation{-1, 0, 0, 7}.ToString()), "-1.0.0.7");
}

// Unknown fields such as "other" are skipped, but a number written as a string fails the whole
// decode.
TEST(VersionResponse, ReadsMissingNumbersAsZero) {
  auto got = base::DecodeJson<VersionResponse>(
      R"({"latestVersion":{"major":2,"build":7},"minimumVersion":{"minor":1},"other":true})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->LatestVersion, (VersionInformation{2, 0, 0, 7}));
  EXPECT_EQ(got->MinimumVersion, (VersionInformation{0, 1, 0, 0}));
  EXPECT_FALSE(base::DecodeJson<VersionResponse>(R"({"latestVersion":{"major":"2"}})").has_value());
  EXPECT_FALSE(base::DecodeJson<VersionResponse>("not json").has_value());
}

}  // namespace
}  // namespace kivo::update
