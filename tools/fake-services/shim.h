// Stand-in until the base helpers land.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <openssl/rand.h>
#include <openssl/sha.h>
namespace kivo::shim {
// Packs bytes into 6-bit groups, high bits first, and adds no "=" padding. The single byte 0xFF
// gives index 63 ('_'), then its last two bits are shifted up to 48 ('w'), so the result is "_w".
// Empty input gives an empty string.
inline std::string Base64UrlEncode(std::span<const std::uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}
inline std::string Base64UrlEncode(std::string_view data) {
  return Base64UrlEncode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
inline std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}
// Gives two lower-case digits per byte, so 16 bytes make 32 characters.
inline std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15; a signed char of 0x80 or more would index
  // before the digit string.
  for (unsigned char c : raw) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}
}  // namespace kivo::shim
