/*
 * Reads a bounded whole number from an environment variable, ending the process on a bad one.
 */
#include "pkg/base/run_override.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kivo::base {

std::optional<unsigned> NumberOverride(const char* name, unsigned low, unsigned high, const char* what) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  unsigned number = 0;
  const char* end = text + std::strlen(text);
  auto [rest, ec] = std::from_chars(text, end, number);
  // from_chars stops at the first character it can't use: "5s" gives 5 without an error, and rest
  // != end rejects it.
  if (ec != std::errc{} || rest != end || number < low || number > high) {
    std::fprintf(stderr, "%s: %s\n", name, what);
    std::exit(2);
  }
  return number;
}

}  // namespace kivo::base
