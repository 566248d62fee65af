// Fixed-width loads and stores at positions the caller has already checked.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kivo::kivotelemetry::detail {

// The value passes through an unsigned integer of the same width, so one byte swap serves
// integers, enums and floats alike. A T that is not 1, 2, 4 or 8 bytes wide does not compile,
// because bit_cast needs equal sizes.
template <class T>
T Load(const std::uint8_t* p, std::endian order) {
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  U bits;
  // memcpy because p may have any alignment: a blob's NumChannels sits at offset 1.
  std::memcpy(&bits, p, sizeof bits);
  if (order != std::endian::native) bits = std::byteswap(bits);
  return std::bit_cast<T>(bits);
}

template <class T>
void Store(std::uint8_t* p, T value, std::endian order) {
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  U bits = std::bit_cast<U>(value);
  // On a little-endian host a big-endian 0x0102 becomes 0x0201 here, which lies in memory as 01
  // 02.
  if (order != std::endian::native) bits = std::byteswap(bits);
  std::memcpy(p, &bits, sizeof bits);
}

}  // namespace kivo::kivotelemetry::detail
