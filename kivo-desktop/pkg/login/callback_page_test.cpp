/*
 * Checks that markup in a caller's text reaches the callback page as visible characters and not as
 * tags.
 */
#include "pkg/login/callback_page.h"

#include <gtest/gtest.h>

namespace kivo::login {
namespace {

TEST(CallbackPageTest, EscapesTitleAndMessage) {
  // Each escaped character appears here, and the ampersands of the references themselves must not
  // be escaped again.
  EXPECT_EQ(HtmlEscape(R"(<a href="x">'&'</a>)"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  std::string page = CallbackPage("You're <b>in</b>", "Tom & \"Jerry\"");
  EXPECT_NE(page.find("<title>You&#39;re &lt;b&gt;in&lt;/b&gt; - Kivo Desktop</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>You&#39;re &lt;b&gt;in&lt;/b&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>Tom &amp; &#34;Jerry&#34;</p>"), std::string::npos);
  EXPECT_NE(page.find(R"(<html lang="en">)"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
}

}  // namespace
}  // namespace kivo::login
