// Built with -ffp-contract=off: the decimal test below depends on every
// floating-point step being rounded exactly as written, as the server's
// decoder rounds it.
#include "pkg/kivotelemetry/pack.h"

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "pkg/base/json.h"
#include "pkg/kivotelemetry/endian.h"

namespace kivo::kivotelemetry {
namespace {

constexpr auto kLittle = std::endian::little;
constexpr auto kBig = std::endian::big;
constexpr std::size_t kDataTypeOffset = 12;

// One channel's samples as the block rules find them.
struct Block {
  std::size_t header = 0;  // offset of the channel header
  std::size_t data = 0;    // DataPtr
  std::size_t count = 0;   // NData
  std::size_t width = 0;   // DataLen: 4 or 8
};

std::string NameOf(const std::uint8_t* header) {
  std::string name(reinterpret_cast<const char*>(header + 26), 32);
  name.erase(name.find_last_not_of('\0') + 1);
  return name;
}

// Headers at their fixed positions, up to the first that does not fit; a
// channel takes part only when its samples lie inside the blob. Headers may
// share samples, so the bytes they take part with, counted as ContentLen
// counts them, must fit in the blob: that keeps the work within its size.
Result<std::vector<Block>> FindBlocks(std::span<const std::uint8_t> blob) {
  std::vector<Block> blocks;
  const std::uint64_t content = blob.size() - kTelemetryHeaderSize;
  std::uint64_t claimed = 0;
  std::size_t channels = detail::Load<std::uint16_t>(&blob[1], kBig);
  for (std::size_t k = 0; k < channels; ++k) {
    std::uint64_t header = kTelemetryHeaderSize + kChannelHeaderSize * k;
    if (header + kChannelHeaderSize > blob.size()) break;
    const std::uint8_t* h = blob.data() + header;
    std::uint64_t data = detail::Load<std::uint32_t>(h + 4, kBig);
    std::uint64_t count = detail::Load<std::uint32_t>(h + 8, kBig);
    std::uint64_t width = detail::Load<std::uint16_t>(h + 14, kBig);
    claimed += kChannelHeaderSize;
    if ((width != 4 && width != 8) || data <= 6 || data + count * width > blob.size()) continue;
    claimed += count * width;
    if (claimed > content) {
      return Fail(fmt::format("channel {} takes more bytes than the telemetry holds", NameOf(h)));
    }
    blocks.push_back(Block{header, data, count, width});
  }
  return blocks;
}

// A channel's own scaling, used to store its values as integers.
struct Scaling {
  double shift = 0;
  double mul = 1;
  double scale = 1;
  double p = 1;  // 10^Dps
};

constexpr std::array<double, 23> kPowersOfTen = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Nothing when the scaling cannot be undone (Mul or Scale 0, Dps over 22).
std::optional<Scaling> ScalingOf(const std::uint8_t* header) {
  auto mul = detail::Load<std::uint16_t>(header + 20, kBig);
  auto scale = detail::Load<std::uint16_t>(header + 22, kBig);
  auto dps = detail::Load<std::uint16_t>(header + 24, kBig);
  if (mul == 0 || scale == 0 || dps >= kPowersOfTen.size()) return std::nullopt;
  return Scaling{static_cast<double>(detail::Load<std::uint16_t>(header + 18, kBig)), static_cast<double>(mul),
                 static_cast<double>(scale), kPowersOfTen[dps]};
}

// ---- byte planes ----

template <class U>
void EncodeBytePlanes(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  U previous = 0;
  for (std::size_t k = 0; k < n; ++k) {
    U x = detail::Load<U>(in + k * sizeof(U), kLittle);
    U d = static_cast<U>(x - previous);
    previous = x;
    for (std::size_t b = 0; b < sizeof(U); ++b) out[b * n + k] = static_cast<std::uint8_t>(d >> (8 * b));
  }
}

template <class U>
void DecodeBytePlanes(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  U sum = 0;
  for (std::size_t k = 0; k < n; ++k) {
    U d = 0;
    for (std::size_t b = 0; b < sizeof(U); ++b) d |= static_cast<U>(in[b * n + k]) << (8 * b);
    sum = static_cast<U>(sum + d);
    detail::Store(out + k * sizeof(U), sum, kLittle);
  }
}

// ---- decimals ----

// Transposes an 8x8 bit matrix held row by row in the bytes of x: bit c of
// byte r moves to bit r of byte c.
std::uint64_t Transpose8(std::uint64_t x) {
  std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
  x ^= t ^ (t << 28);
  return x;
}

// The bit stream holds bit b of every z in turn, b from 0 up, least
// significant bit first in each byte, with no padding between planes: bit b
// of z[k] is stream bit b*n + k. Eight samples at a time, each byte of theirs
// is turned into eight plane bytes, which land at any bit offset.
template <class U>
void WriteBitPlanes(const std::vector<U>& z, std::uint8_t* out) {
  constexpr unsigned kWidth = 8 * sizeof(U);
  const std::size_t n = z.size();
  std::memset(out, 0, n * sizeof(U));
  auto put = [&](std::size_t bit, std::uint8_t byte) {
    std::size_t at = bit / 8;
    unsigned shift = bit % 8;
    out[at] |= static_cast<std::uint8_t>(byte << shift);
    if (shift != 0) out[at + 1] |= static_cast<std::uint8_t>(byte >> (8 - shift));
  };
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (unsigned byte = 0; byte < sizeof(U); ++byte) {
      std::uint64_t rows = 0;
      for (unsigned r = 0; r < 8; ++r) rows |= static_cast<std::uint64_t>((z[k + r] >> (8 * byte)) & 0xFF) << (8 * r);
      std::uint64_t planes = Transpose8(rows);
      for (unsigned c = 0; c < 8; ++c) put((8 * byte + c) * n + k, static_cast<std::uint8_t>(planes >> (8 * c)));
    }
  }
  for (; k < n; ++k) {
    for (unsigned b = 0; b < kWidth; ++b) {
      std::size_t bit = b * n + k;
      out[bit / 8] |= static_cast<std::uint8_t>(((z[k] >> b) & 1) << (bit % 8));
    }
  }
}

template <class U>
void ReadBitPlanes(const std::uint8_t* in, std::size_t n, std::vector<U>& z) {
  constexpr unsigned kWidth = 8 * sizeof(U);
  z.assign(n, 0);
  auto get = [&](std::size_t bit) {
    std::size_t at = bit / 8;
    unsigned shift = bit % 8;
    unsigned value = in[at] >> shift;
    if (shift != 0) value |= static_cast<unsigned>(in[at + 1]) << (8 - shift);
    return static_cast<std::uint8_t>(value);
  };
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (unsigned byte = 0; byte < sizeof(U); ++byte) {
      std::uint64_t planes = 0;
      for (unsigned c = 0; c < 8; ++c) planes |= static_cast<std::uint64_t>(get((8 * byte + c) * n + k)) << (8 * c);
      std::uint64_t rows = Transpose8(planes);
      for (unsigned r = 0; r < 8; ++r)
        z[k + r] |= static_cast<U>(static_cast<U>((rows >> (8 * r)) & 0xFF) << (8 * byte));
    }
  }
  for (; k < n; ++k) {
    for (unsigned b = 0; b < kWidth; ++b) {
      std::size_t bit = b * n + k;
      z[k] |= static_cast<U>(static_cast<U>((in[bit / 8] >> (bit % 8)) & 1) << b);
    }
  }
}

// Float is the sample type (float or double), U the unsigned integer of the same width.
template <class Float, class U>
bool EncodeDecimals(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const Scaling& sc) {
  constexpr double kLimit = sizeof(U) == 8 ? 9007199254740992.0 : 2147483647.0;
  using S = std::make_signed_t<U>;
  std::vector<U> z(n);
  U m1 = 0;  // m[k-1]
  U m2 = 0;  // m[k-2]
  for (std::size_t k = 0; k < n; ++k) {
    double x = detail::Load<Float>(in + k * sizeof(Float), kLittle);
    double f = std::round(((x * sc.mul) / sc.scale + sc.shift) * sc.p);
    // NaN fails this test too; nothing reaches the integer conversion out of range.
    if (!(std::fabs(f) <= kLimit)) return false;
    auto m = static_cast<S>(f);
    double back = ((static_cast<double>(m) / sc.p) - sc.shift) * sc.scale / sc.mul;
    if constexpr (sizeof(Float) == 4) back = static_cast<float>(back);
    if (std::round(((back * sc.mul) / sc.scale + sc.shift) * sc.p) != f) return false;
    U mk = static_cast<U>(m);
    U e = static_cast<U>(mk - static_cast<U>(2 * m1) + m2);
    m2 = m1;
    m1 = mk;
    U sign = static_cast<U>(0) - (e >> (8 * sizeof(U) - 1));
    z[k] = static_cast<U>((e << 1) ^ sign);
  }
  WriteBitPlanes(z, out);
  return true;
}

template <class Float, class U>
void DecodeDecimals(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const Scaling& sc) {
  using S = std::make_signed_t<U>;
  std::vector<U> z;
  ReadBitPlanes(in, n, z);
  U m1 = 0;
  U m2 = 0;
  for (std::size_t k = 0; k < n; ++k) {
    U e = static_cast<U>((z[k] >> 1) ^ (static_cast<U>(0) - (z[k] & 1)));
    U mk = static_cast<U>(e + static_cast<U>(2 * m1) - m2);
    m2 = m1;
    m1 = mk;
    double value = ((static_cast<double>(static_cast<S>(mk)) / sc.p) - sc.shift) * sc.scale / sc.mul;
    detail::Store(out + k * sizeof(Float), static_cast<Float>(value), kLittle);
  }
}

bool TryDecimals(std::span<const std::uint8_t> blob, const Block& b, std::uint8_t* out) {
  // A channel without samples stays as it is, header included.
  if (b.count == 0) return false;
  const std::uint8_t* header = blob.data() + b.header;
  if (detail::Load<std::uint16_t>(header + kDataTypeOffset, kBig) != kDataTypeFloat) return false;
  if (!FormatOf(NameOf(header)).Rounded) return false;
  auto scaling = ScalingOf(header);
  if (!scaling) return false;
  const std::uint8_t* in = blob.data() + b.data;
  return b.width == 4 ? EncodeDecimals<float, std::uint32_t>(in, out + b.data, b.count, *scaling)
                      : EncodeDecimals<double, std::uint64_t>(in, out + b.data, b.count, *scaling);
}

}  // namespace

Result<Bytes> Pack(std::span<const std::uint8_t> blob, int version) {
  if (blob.size() < kTelemetryHeaderSize || blob[0] != 1) return Fail("not version 1 telemetry");
  if (version != 2 && version != 3) return Fail(fmt::format("unknown telemetry version {}", version));
  Bytes out(blob.begin(), blob.end());
  out[0] = static_cast<std::uint8_t>(version);
  // Blocks are found in, and read from, the input; only the copy is written,
  // so channels that share or overlap bytes cannot disturb each other's reads.
  auto blocks = FindBlocks(blob);
  if (!blocks) return Fail(blocks.error());
  for (const Block& b : *blocks) {
    if (version == 3 && TryDecimals(blob, b, out.data())) {
      detail::Store(out.data() + b.header + kDataTypeOffset, kDataTypeDecimal, kBig);
      continue;
    }
    if (b.width == 4) {
      EncodeBytePlanes<std::uint32_t>(blob.data() + b.data, out.data() + b.data, b.count);
    } else {
      EncodeBytePlanes<std::uint64_t>(blob.data() + b.data, out.data() + b.data, b.count);
    }
  }
  return out;
}

Result<Bytes> Packed(std::span<const std::uint8_t> blob) { return Pack(blob, 3); }

Result<Bytes> Unpacked(std::span<const std::uint8_t> blob) {
  if (blob.size() < kTelemetryHeaderSize) return Fail("telemetry too short for its header");
  int version = blob[0];
  if (version == 1) return Bytes(blob.begin(), blob.end());
  if (version != 2 && version != 3) return Fail(fmt::format("unknown telemetry version {}", version));
  Bytes out(blob.begin(), blob.end());
  out[0] = 1;
  auto blocks = FindBlocks(blob);
  if (!blocks) return Fail(blocks.error());
  for (const Block& b : *blocks) {
    const std::uint8_t* header = blob.data() + b.header;
    const std::uint8_t* in = blob.data() + b.data;
    if (version == 3 && detail::Load<std::uint16_t>(header + kDataTypeOffset, kBig) == kDataTypeDecimal) {
      auto scaling = ScalingOf(header);
      if (!scaling) {
        return Fail(fmt::format("channel {} is decimal, but its scaling can't be undone", base::Quote(NameOf(header))));
      }
      if (b.width == 4) {
        DecodeDecimals<float, std::uint32_t>(in, out.data() + b.data, b.count, *scaling);
      } else {
        DecodeDecimals<double, std::uint64_t>(in, out.data() + b.data, b.count, *scaling);
      }
      detail::Store(out.data() + b.header + kDataTypeOffset, kDataTypeFloat, kBig);
      continue;
    }
    if (b.width == 4) {
      DecodeBytePlanes<std::uint32_t>(in, out.data() + b.data, b.count);
    } else {
      DecodeBytePlanes<std::uint64_t>(in, out.data() + b.data, b.count);
    }
  }
  return out;
}

}  // namespace kivo::kivotelemetry
