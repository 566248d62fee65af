// The small result page the browser tab shows after the sign-in redirect.
#pragma once

#include <string>
#include <string_view>

namespace kivo::login {

// Text with & < > " ' written as HTML character references.
std::string HtmlEscape(std::string_view text);

// The "callback" page: `title` as its heading and `message` as its paragraph,
// both escaped. No script, no image.
std::string CallbackPage(std::string_view title, std::string_view message);

}  // namespace kivo::login
