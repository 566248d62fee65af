// A development build's runs may set some built-in values from the
// environment (a stand-in sim's port, a shorter wait); these read them.
#pragma once

#include <optional>

namespace kivo::base {

// The whole number from `low` to `high` that `name` holds, or nothing when it
// is not set. Any other value stops the program with "<name>: <what>" and
// exit status 2: a run that asked for another value must not go on with the
// built-in one.
std::optional<unsigned> NumberOverride(const char* name, unsigned low, unsigned high, const char* what);

}  // namespace kivo::base
