// Text encodings of bytes: hex, base64 and unpadded base64url. Decoders return
// the bytes as a std::string and fail on any character outside the alphabet.
// And whether bytes are UTF-8 text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::base {

// Lower-case hex.
std::string HexEncode(std::string_view data);
std::string HexEncode(std::span<const std::uint8_t> data);
// Accepts either case; fails on an odd length or a non-hex digit.
Result<std::string> HexDecode(std::string_view text);

// Standard alphabet with '=' padding.
std::string Base64Encode(std::string_view data);
std::string Base64Encode(std::span<const std::uint8_t> data);
// Requires the padding of a standard encoder.
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet without padding.
std::string Base64UrlEncode(std::string_view data);
std::string Base64UrlEncode(std::span<const std::uint8_t> data);
// Accepts the text with or without its '=' padding.
Result<std::string> Base64UrlDecode(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool ValidUtf8(std::string_view text);

}  // namespace kivo::base
