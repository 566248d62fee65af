/*
 * Pins down which texts ParseMessage accepts and where its nesting limit falls. Nested builds
 * texts of an exact depth, so each limit is tried at the last accepted level and one past it, then
 * far beyond, where the parse must still return.
 */
#include "json_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::overlay_host {
namespace {

// `levels` containers inside one another, each opened with `open`.
std::string Nested(int levels, const std::string& open, const std::string& close, const std::string& inner = "") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(ParseMessage, StrictJsonWithTheByteOrderMarkSkipped) {
  // Refused are empty text, a second value after the first, a byte that is not UTF-8, and
  // comments.
  const std::pair<std::string, bool> cases[] = {
      {R"({"type":"shutdown"})", true},
      {"\xEF\xBB\xBF{\"type\":\"x\"}", true},
      {"[1,2,3]\n", true},
      {"", false},
      {"{nope", false},
      {R"({"a":1} {})", false},
      {"{\"a\":\"\xFF\"}", false},
      {R"({"a":1 /* note */})", false},
  };
  for (const auto& [text, readable] : cases) EXPECT_EQ(!ParseMessage(text).is_discarded(), readable) << text;
}

TEST(ParseMessage, NestingUpToTheLimitIsReadAndDeeperIsRefused) {
  EXPECT_TRUE(ParseMessage(Nested(kMaxMessageDepth, "[", "]")).is_array());
  EXPECT_TRUE(ParseMessage(Nested(kMaxMessageDepth + 1, "[", "]")).is_discarded());
  // The inner "[]" is a level too: 63 objects and the array make 64, while the next line reaches
  // 65.
  EXPECT_TRUE(ParseMessage(Nested(kMaxMessageDepth - 1, "{\"a\":", "}", "[]")).is_object());
  EXPECT_TRUE(ParseMessage(Nested(kMaxMessageDepth, "{\"a\":", "}", "[]")).is_discarded());
  // A config whose widget settings nest deeply, as far as the parse is concerned.
  const std::string prefix = R"({"type":"config","widgets":[{"instance":"a","widget":"a","settings":)";
  // The prefix opens three containers, the message, the widget list and the widget, so 61 more
  // reach 64. The number inside adds none.
  EXPECT_TRUE(ParseMessage(prefix + Nested(kMaxMessageDepth - 3, "{\"k\":", "}", "1") + "}]}").is_object());
  EXPECT_TRUE(ParseMessage(prefix + Nested(100000, "{\"k\":", "}", "1") + "}]}").is_discarded());
  EXPECT_TRUE(ParseMessage(Nested(1000000, "[", "]")).is_discarded());
}

}  // namespace
}  // namespace kivo::overlay_host
