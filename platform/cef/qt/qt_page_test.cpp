// The policy as an HTML document's first element on Qt WebEngine: where it
// goes decides whether the document keeps its mode and the policy its force.
#include <gtest/gtest.h>

#include "cef/qt/qt_browser.h"

namespace cef::qt {
namespace {

constexpr char kMeta[] = R"(<meta http-equiv="Content-Security-Policy" content="default-src a:">)";

TEST(QtPagePolicy, GoesRightAfterTheDoctypeOrFirst) {
  const struct {
    const char* document;
    std::string expected;
  } cases[] = {
      {"<!doctype html><script>1</script>", std::string("<!doctype html>") + kMeta + "<script>1</script>"},
      {"<!DOCTYPE HTML>\n<html>", std::string("<!DOCTYPE HTML>") + kMeta + "\n<html>"},
      {"\n  <!doctype html><p>", std::string("\n  <!doctype html>") + kMeta + "<p>"},
      {"\xEF\xBB\xBF<!doctype html><p>", std::string("\xEF\xBB\xBF<!doctype html>") + kMeta + "<p>"},
      {"\xEF\xBB\xBF<script>1</script>", std::string("\xEF\xBB\xBF") + kMeta + "<script>1</script>"},
      {"<script>1</script>", std::string(kMeta) + "<script>1</script>"},
      {"<!doctype html", std::string(kMeta) + "<!doctype html"},
      {"", kMeta},
  };
  for (const auto& c : cases) EXPECT_EQ(WithPolicy(c.document, "default-src a:"), c.expected) << c.document;
}

TEST(QtPagePolicy, QuotesInThePolicyStayInsideTheAttribute) {
  EXPECT_EQ(WithPolicy("", R"(a "b" 'c' &)"),
            R"(<meta http-equiv="Content-Security-Policy" content="a &quot;b&quot; 'c' &amp;">)");
}

}  // namespace
}  // namespace cef::qt
