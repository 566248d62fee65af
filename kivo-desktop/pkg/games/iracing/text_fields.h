// Reading the "number unit" texts of the session info.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace kivo::iracing {

// The text split at white space, empty fields dropped.
inline std::vector<std::string_view> Fields(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::vector<std::string_view> fields;
  std::size_t at = text.find_first_not_of(kSpace);
  while (at != std::string_view::npos) {
    std::size_t end = text.find_first_of(kSpace, at);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = text.find_first_not_of(kSpace, end);
  }
  return fields;
}

// A whole decimal number, or nothing.
inline std::optional<double> Number(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace kivo::iracing
