/*
 * Builds the id in a 16-byte array: random bytes from index 6 on, the time in the six before it,
 * then the fixed bits over the random ones, and last the hex text.
 */
#include "pkg/games/rf2/uuid7.h"

#include <array>
#include <chrono>
#include <cstdint>

#include "pkg/base/random.h"

namespace kivo::rf2 {

Result<std::string> NewUuid7(base::WallTime now) {
  std::array<std::uint8_t, 16> b{};
  if (auto ok = base::SecureRandom(std::span(b).subspan(6)); !ok) return Fail(std::move(ok.error()));
  const auto ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  // Most significant byte first (i = 0 shifts by 40, i = 5 by 0), so ids of different milliseconds
  // also sort by time as text.
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | (b[6] & 0x0f));
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3f));
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace kivo::rf2
