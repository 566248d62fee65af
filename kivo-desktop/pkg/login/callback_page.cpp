/*
 * Builds the HTML the browser shows around a sign-in. Both page builders pass their caller's text
 * through HtmlEscape and then place it in a fixed template, so it can't open a tag or end a quoted
 * attribute. They keep no state between calls.
 */
#include "pkg/login/callback_page.h"

#include <fmt/core.h>

namespace kivo::login {

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // HTML has no reference for a NUL, so it becomes U+FFFD, the replacement character, in
      // UTF-8.
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string CallbackPage(std::string_view title, std::string_view message) {
  // fmt reads single braces as placeholders, so each CSS brace is doubled. {0} is used twice, in
  // the title and the heading.
  constexpr std::string_view kTemplate = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{0} - Kivo Desktop</title>
<style>
body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; background: #18181b; color: #d4d4d8; font-family: system-ui, sans-serif; font-size: 16px; line-height: 1.5; }}
.card {{ max-width: 420px; margin: 16px; padding: 32px; background: #27272a; border: 1px solid #3f3f46; border-radius: 8px; }}
h1 {{ margin: 0 0 8px; font-size: 24px; font-weight: 600; color: #fafafa; }}
p {{ margin: 0; }}
</style>
</head>
<body>
<div class="card">
<h1>{0}</h1>
<p>{1}</p>
</div>
</body>
</html>
)";
  return fmt::format(kTemplate, HtmlEscape(title), HtmlEscape(message));
}

std::string ForwardingPage(std::string_view url) {
  constexpr std::string_view kTemplate = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="referrer" content="no-referrer">
<meta http-equiv="refresh" content="0; url={0}">
<title>Signing in - Kivo Desktop</title>
</head>
<body>
<p><a href="{0}">Continue to sign in</a></p>
</body>
</html>
)";
  // The escaped address fills both the refresh tag and the link, each inside double quotes.
  return fmt::format(kTemplate, HtmlEscape(url));
}

}  // namespace kivo::login
