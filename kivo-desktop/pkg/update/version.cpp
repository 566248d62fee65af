/*
 * Orders, prints and parses program versions. "dev" is handled before the numbers in all three: it
 * is lower than anything, prints as itself and parses to a version of zeros with the flag set.
 */
#include "pkg/update/version.h"

#include <array>
#include <charconv>
#include <tuple>

#include <fmt/format.h>

namespace kivo::update {

// Two dev builds are each lower than the other, so this is no ordering to sort by.
bool VersionInformation::IsLower(const VersionInformation& other) const {
  if (devBuild) return true;
  return std::tie(Major, Minor, Revision, Build) < std::tie(other.Major, other.Minor, other.Revision, other.Build);
}

std::string VersionInformation::ToString() const {
  if (devBuild) return "dev";
  return fmt::format("{}.{}.{}.{}", Major, Minor, Revision, Build);
}

Result<VersionInformation> VersionInformationFromString(std::string_view text) {
  if (text == "dev") return VersionInformation{.devBuild = true};
  std::array<std::int64_t, 4> numbers{};
  std::size_t part = 0;
  while (true) {
    const std::size_t point = text.find('.');
    const std::string_view piece = text.substr(0, point);
    // Checked before the parse, which would otherwise write a fifth number past the array.
    if (part == numbers.size()) return Fail("Invalid version name");
    // from_chars takes a leading '-' but no '+'; a signed number may carry either.
    const std::string_view digits = piece.starts_with('+') ? piece.substr(1) : piece;
    if (digits.empty() || (piece.starts_with('+') && digits.starts_with('-'))) return Fail("Invalid version name");
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), numbers[part]);
    // from_chars stops at the first character that doesn't fit, so the end check refuses "4x";
    // `ec` catches values beyond 64 bits.
    if (ec != std::errc() || end != digits.data() + digits.size()) return Fail("Invalid version name");
    ++part;
    if (point == std::string_view::npos) break;
    text.remove_prefix(point + 1);
  }
  if (part != numbers.size()) return Fail("Invalid version name");
  return VersionInformation{numbers[0], numbers[1], numbers[2], numbers[3]};
}

}  // namespace kivo::update
