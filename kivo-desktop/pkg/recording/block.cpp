#include "pkg/recording/block.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace kivo::recording {

namespace {

constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo63 = 9223372036854775808.0;
// Doubles at or beyond this magnitude round to an infinity as f32; below it,
// to the largest finite f32 at most.
constexpr double kF32Overflow = 0x1.ffffffp127;

// Blocks are encoded and their values decoded in place.
static_assert(std::endian::native == std::endian::little, "stint files are little-endian");

template <class T>
T load(const std::uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// Explicit, because converting an out-of-range double is undefined in C++.
// A value in range, nearly every one, takes a single test.
float toF32(double v) {
  if (std::fabs(v) <= std::numeric_limits<float>::max()) [[likely]]
    return static_cast<float>(v);
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  const float sign = v > 0 ? 1.0f : -1.0f;
  if (std::fabs(v) >= kF32Overflow) return sign * std::numeric_limits<float>::infinity();
  return sign * std::numeric_limits<float>::max();
}

}  // namespace

std::uint8_t typeCode(channels::Type type) { return static_cast<std::uint8_t>(type); }

std::size_t valueSize(channels::Type type) { return channels::Size(type); }

namespace {

// Writes `v` stored as the type of code `kCode` at `at`, which has room for it.
template <std::uint8_t kCode>
void storeAs(std::uint8_t* at, double v) {
  if constexpr (kCode == 1) {
    *at = v != 0 && !std::isnan(v) ? 1 : 0;
  } else if constexpr (kCode == 2) {
    std::int32_t i = 0;  // NaN
    if (v >= -kTwo31 && v < kTwo31) [[likely]] {
      i = static_cast<std::int32_t>(v);  // toward zero
    } else if (!std::isnan(v)) {
      i = std::numeric_limits<std::int32_t>::min();
    }
    std::memcpy(at, &i, sizeof(i));
  } else if constexpr (kCode == 3) {
    std::int64_t i = 0;  // NaN
    if (v >= -kTwo63 && v < kTwo63) [[likely]] {
      i = static_cast<std::int64_t>(v);  // toward zero
    } else if (!std::isnan(v)) {
      i = std::numeric_limits<std::int64_t>::min();
    }
    std::memcpy(at, &i, sizeof(i));
  } else if constexpr (kCode == 4) {
    float f = toF32(v);
    std::memcpy(at, &f, sizeof(f));
  } else if constexpr (kCode == 5) {
    std::memcpy(at, &v, sizeof(v));
  }
}

void storeValue(std::uint8_t* at, channels::Type type, double v) {
  switch (typeCode(type)) {
    case 1:
      return storeAs<1>(at, v);
    case 2:
      return storeAs<2>(at, v);
    case 3:
      return storeAs<3>(at, v);
    case 4:
      return storeAs<4>(at, v);
    case 5:
      return storeAs<5>(at, v);
    default:
      return;
  }
}

// Stores `count` values of one column from `at` on, the i-th being
// `value(i)`; the stride is the type's, known here, so the loop can be
// vectorised.
template <std::uint8_t kCode, class Value>
std::uint8_t* storeColumn(std::uint8_t* at, std::size_t count, const Value& value) {
  constexpr std::size_t kSize = kCode == 1 ? 1 : kCode == 2 || kCode == 4 ? 4 : 8;  // what storeAs writes
  for (std::size_t i = 0; i < count; ++i, at += kSize) storeAs<kCode>(at, value(i));
  return at;
}

// The block's head and times at `out`, which has room for the block, and its
// columns stored from `value(c, i)`.
template <class Value>
void encode(std::uint8_t* out, std::span<const ChannelInfo> channels, std::span<const double> times,
            const Value& value) {
  const std::size_t n = times.size();
  const auto count = static_cast<std::uint32_t>(n);
  std::memcpy(out, "BLK1", 4);
  std::memcpy(out + 4, &count, sizeof(count));
  if (n > 0) std::memcpy(out + 8, times.data(), 8 * n);
  std::uint8_t* at = out + 8 + 8 * n;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    auto of_column = [&](std::size_t i) { return value(c, i); };
    switch (typeCode(channels[c].Type)) {
      case 1:
        at = storeColumn<1>(at, n, of_column);
        break;
      case 2:
        at = storeColumn<2>(at, n, of_column);
        break;
      case 3:
        at = storeColumn<3>(at, n, of_column);
        break;
      case 4:
        at = storeColumn<4>(at, n, of_column);
        break;
      case 5:
        at = storeColumn<5>(at, n, of_column);
        break;
      default:
        break;
    }
  }
}

}  // namespace

void putValue(std::vector<std::uint8_t>& out, channels::Type type, double v) {
  std::size_t at = out.size();
  out.resize(at + valueSize(type));
  storeValue(out.data() + at, type, v);
}

double getValue(const std::uint8_t* bytes, channels::Type type) {
  switch (typeCode(type)) {
    case 1:
      return bytes[0] != 0 ? 1.0 : 0.0;
    case 2:
      return static_cast<double>(load<std::int32_t>(bytes));
    case 3:
      return static_cast<double>(load<std::int64_t>(bytes));
    case 4:
      return static_cast<double>(load<float>(bytes));
    case 5:
      return load<double>(bytes);
    default:
      return std::numeric_limits<double>::quiet_NaN();
  }
}

std::uint64_t blockSize(std::span<const ChannelInfo> channels, std::uint64_t count) {
  std::uint64_t row = 8;
  for (const ChannelInfo& c : channels) row += valueSize(c.Type);
  return 8 + row * count;
}

std::vector<std::uint8_t> EncodeBlock(std::span<const ChannelInfo> channels, std::span<const double> times,
                                      std::span<const std::vector<double>> columns) {
  std::vector<std::uint8_t> out(blockSize(channels, times.size()));
  encode(out.data(), channels, times, [&](std::size_t c, std::size_t i) {
    return c < columns.size() && i < columns[c].size() ? columns[c][i] : std::numeric_limits<double>::quiet_NaN();
  });
  return out;
}

void EncodeRows(std::span<std::uint8_t> out, std::span<const ChannelInfo> channels, std::span<const double> times,
                std::span<const double> rows) {
  const std::size_t width = channels.size();
  if (rows.size() >= times.size() * width) {
    return encode(out.data(), channels, times, [&](std::size_t c, std::size_t i) { return rows[i * width + c]; });
  }
  encode(out.data(), channels, times, [&](std::size_t c, std::size_t i) {
    const std::size_t k = i * width + c;
    return k < rows.size() ? rows[k] : std::numeric_limits<double>::quiet_NaN();
  });
}

}  // namespace kivo::recording
