// Opens an address in the user's default browser with xdg-open. The address
// is passed as one argument, never through a shell (sign-in addresses hold
// '&'), and the opener inherits no descriptor beyond the standard three.
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace kivo::login {

// Blocks until the opener has exited; it hands the address to the browser and
// returns at once.
Result<void> OpenInBrowser(std::string_view url, std::string_view opener = "xdg-open");

}  // namespace kivo::login
