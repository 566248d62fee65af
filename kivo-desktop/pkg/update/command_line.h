// Windows command lines: the quoting that CommandLineToArgvW undoes, and
// that splitting, for the arguments after the program name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo::update {

// An argument with a space or a tab goes in double quotes; a double quote is
// preceded by a backslash; backslashes directly before a double quote, or
// before the closing quote, are doubled. Anything else stays as it is.
std::string QuoteArgument(std::string_view argument);

// The arguments quoted and joined by single spaces.
std::string JoinCommandLine(const std::vector<std::string>& arguments);

// The arguments of a command line as CommandLineToArgvW reads those after
// the program name.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace kivo::update
