/*
 * Turns bytes into hex or base64 text and back, and checks text for UTF-8. The byte-span overloads
 * view their input as characters and go through the string_view ones. Both base64 forms share one
 * encoder and one decoder, and differ in the alphabet passed in and in how padding is treated.
 * Decoding first splits off the padding and then decodes the bare characters, so the decoder
 * itself treats '=' as an invalid character. Nothing is kept between calls.
 */
#include "pkg/base/encoding.h"

#include <utf8proc.h>

#include <array>

namespace kivo::base {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The result only views the caller's bytes, so it must not outlive them.
std::string_view AsChars(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string EncodeBase64(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char because a plain char may be signed, and a byte such as 0xff would
  // then spread ones over the whole word.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left, placed at the top of the 24-bit group with zeros below. "f" (0x66)
  // gives 0x660000, whose first two sextets are 25 and 32: "Zg", then "==" if padded.
  std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

// Decodes unpadded text: a final group of 2 or 3 characters carries 1 or 2 bytes.
Result<std::string> DecodeBase64(std::string_view text, std::string_view alphabet) {
  // Reverse table from character to its sextet; -1 marks characters outside the alphabet.
  std::array<int, 256> value;
  value.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k)
    value[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
  // A lone last character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail("invalid base64 length");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    int v = value[static_cast<unsigned char>(text[k])];
    if (v < 0) return Fail(Errorf("invalid base64 character at offset {}", k));
    // Bits already written are not cleared; they drift up and fall off the unsigned word. Only the
    // low `bits` bits still count, and fewer than 8 remain after each character.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, or the text is not what an encoder writes.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail("invalid base64 trailing bits");
  return out;
}

// Splits off the padding and checks it is exactly what completes the last group.
Result<std::string_view> StripPadding(std::string_view text, bool required) {
  // Takes off at most two '='; a third one stays in the text and is refused later, by the checks
  // below or by the decoder.
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) --end;
  std::size_t pad = text.size() - end;
  if (pad == 0) {
    if (required && text.size() % 4 != 0) return Fail("invalid base64 padding");
    return text;
  }
  // For "Zg==" `end` is 2 and `pad` 2, which completes a group of 4; "Zg=" fails because its full
  // length is not a multiple of 4.
  if (text.size() % 4 != 0 || end % 4 + pad != 4) return Fail("invalid base64 padding");
  return text.substr(0, end);
}

}  // namespace

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

std::string HexEncode(std::span<const std::uint8_t> data) { return HexEncode(AsChars(data)); }

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail("invalid hex length");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t k = 0; k < text.size(); k += 2) {
    int hi = HexValue(text[k]);
    int lo = HexValue(text[k + 1]);
    // The offset names the first bad digit of the pair.
    if (hi < 0 || lo < 0) return Fail(Errorf("invalid hex digit at offset {}", hi < 0 ? k : k + 1));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::string_view data) { return EncodeBase64(data, kStdAlphabet, true); }
std::string Base64Encode(std::span<const std::uint8_t> data) { return Base64Encode(AsChars(data)); }

Result<std::string> Base64Decode(std::string_view text) {
  auto body = StripPadding(text, true);
  if (!body) return std::unexpected(body.error());
  return DecodeBase64(*body, kStdAlphabet);
}

std::string Base64UrlEncode(std::string_view data) { return EncodeBase64(data, kUrlAlphabet, false); }
std::string Base64UrlEncode(std::span<const std::uint8_t> data) { return Base64UrlEncode(AsChars(data)); }

Result<std::string> Base64UrlDecode(std::string_view text) {
  auto body = StripPadding(text, false);
  if (!body) return std::unexpected(body.error());
  return DecodeBase64(*body, kUrlAlphabet);
}

bool ValidUtf8(std::string_view text) {
  const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t rune = 0;
    // Returns the length of one sequence, or a negative code when it is malformed or cut short.
    // `left` stays above zero here, as a negative length would make utf8proc read on to a NUL.
    utf8proc_ssize_t n = utf8proc_iterate(at, left, &rune);
    if (n <= 0) return false;
    at += n;
    left -= n;
  }
  return true;
}

}  // namespace kivo::base
