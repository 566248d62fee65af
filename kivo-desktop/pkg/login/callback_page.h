// The small pages of the sign-in the browser shows: the one that sends it on
// to the auth service, and the result after the redirect.
#pragma once

#include <string>
#include <string_view>

namespace kivo::login {

// Text with & < > " ' written as HTML character references.
std::string HtmlEscape(std::string_view text);

// The "callback" page: `title` as its heading and `message` as its paragraph,
// both escaped. No script, no image.
std::string CallbackPage(std::string_view title, std::string_view message);

// A page that sends the browser on to `url` at once (a meta refresh), with a
// link to follow when it does not. No script.
std::string ForwardingPage(std::string_view url);

}  // namespace kivo::login
