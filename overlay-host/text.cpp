/*
 * Converts text between UTF-8 and UTF-16, cuts and escapes it by bytes, and squeezes numbers into
 * 32 bits. DecodeUtf8 holds the rules for valid UTF-8: the conversion to UTF-16 calls it directly,
 * while LogText and Utf8Prefix reach it through SequenceLength, which tells a real U+FFFD from a
 * failed decode. The functions share no mutable state, so they can be called in any order.
 */
#include "text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::overlay_host {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `i`, advancing it; invalid input gives U+FFFD.
char32_t DecodeUtf8(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i++);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0)
    extra = 1, cp = lead & 0x1F, min = 0x80;
  else if ((lead & 0xF0) == 0xE0)
    extra = 2, cp = lead & 0x0F, min = 0x800;
  else if ((lead & 0xF8) == 0xF0)
    extra = 3, cp = lead & 0x07, min = 0x10000;
  else
    return kReplacement;
  for (int k = 0; k < extra; ++k) {
    // The offending byte is not consumed, so decoding resumes on it: C3 followed by 'b' gives
    // U+FFFD and then 'b'.
    if (i >= s.size() || (byte(i) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (byte(i++) & 0x3F);
  }
  // `min` is the smallest code point that needs this length, which catches overlong forms: C0 AF
  // decodes to 0x2F, below 0x80. The sequence is already consumed here, so it yields one U+FFFD,
  // not one per byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

// Expects a code point up to 0x10FFFF that is no surrogate; Utf16ToUtf8 replaces lone surrogates
// before calling.
void EncodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence at `i`, or 0 when there is none.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  std::size_t at = i;
  const char32_t cp = DecodeUtf8(s, at);
  // Text may hold a genuine U+FFFD, encoded EF BF BD, which decodes to the same value as an error;
  // only the bytes tell them apart.
  const bool replaced = cp == kReplacement && !s.substr(i).starts_with("\xEF\xBF\xBD");
  return replaced ? 0 : at - i;
}

}  // namespace

std::string LogText(std::string_view text, std::size_t maxBytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = SequenceLength(text, i);
    std::string piece;
    // Only the lead byte is escaped and skipped; the bytes after it are examined afresh, so E2 88
    // becomes \xE2\x88.
    if (length == 0) {
      piece = {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    } else if (byte < 0x20 || byte == 0x7F) {
      piece = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 15]};
    } else if (byte == '\\') {
      piece = "\\\\";
    } else {
      piece = text.substr(i, length);
    }
    if (piece.size() > maxBytes - out.size()) break;
    out += piece;
    i += length == 0 ? 1 : length;
  }
  return out;
}

std::size_t Utf8Prefix(std::string_view text, std::size_t maxBytes) {
  std::size_t end = std::min(text.size(), maxBytes);
  if (end == text.size()) return end;
  // Back over continuation bytes to the start of the character that crosses the cut.
  std::size_t start = end;
  while (start > 0 && end - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start < end && SequenceLength(text, start) > end - start ? start : end;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = DecodeUtf8(text, i);
    if (cp >= 0x10000) {
      // U+1F3C1 leaves 0xF3C1, whose upper ten bits give D83C and lower ten DFC1.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // The increment consumes the low surrogate too, so the loop does not meet it again as a lone
      // one.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    EncodeUtf8(cp, out);
  }
  return out;
}

std::int32_t TruncateToInt32(double value) {
  // NaN fails both range comparisons below and would reach the cast, so it is handled first.
  if (std::isnan(value)) return 0;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  if (value <= kMin) return std::numeric_limits<std::int32_t>::min();
  if (value >= kMax) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// Widening to double is exact, so rounding sees the float's own value; 3e9f then saturates in
// TruncateToInt32.
std::int32_t RoundToInt32(float value) { return TruncateToInt32(std::round(static_cast<double>(value))); }

std::int32_t SaturateToInt32(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

}  // namespace kivo::overlay_host
