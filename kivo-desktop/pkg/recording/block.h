// The "BLK1" sample block: "BLK1", a u32 sample count, the sample times as
// f64, then one column per channel in channel order, each value stored by its
// channel's type; all little-endian. Stint files hold their samples in these
// blocks and the overlays' history feed sends them as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/recording/stint_info.h"

namespace kivo::recording {

// One block holding every time and, per channel in order, its column. A count
// of 0 gives the 8-byte head alone. REQUIRES: one column per channel with one
// value per time; a missing column or value is stored as NaN would be.
std::vector<std::uint8_t> EncodeBlock(std::span<const ChannelInfo> channels, std::span<const double> times,
                                      std::span<const std::vector<double>> columns);

// The same block, written into `out`, from the samples' values row by row:
// sample i's value of channel c at rows[i * channels.size() + c]; a missing
// value is stored as NaN would be. REQUIRES: out.size() is
// blockSize(channels, times.size()).
void EncodeRows(std::span<std::uint8_t> out, std::span<const ChannelInfo> channels, std::span<const double> times,
                std::span<const double> rows);

// Bytes one value of the type takes in a column; 0 for an unknown type.
std::size_t valueSize(channels::Type type);

// The type's code in files (1 to 5 for known types).
std::uint8_t typeCode(channels::Type type);

// Appends `v` stored as `type`: bools are 1 for any number but 0 and NaN;
// integers truncate toward zero, NaN gives 0 and values out of range give the
// type's minimum; f32 rounds to nearest, beyond its range to an infinity.
// An unknown type appends nothing.
void putValue(std::vector<std::uint8_t>& out, channels::Type type, double v);

// The value of `type` stored at `bytes` (valueSize(type) bytes), widened to a
// 64-bit float; NaN for an unknown type.
double getValue(const std::uint8_t* bytes, channels::Type type);

// Size of a block of `count` samples of these channels.
std::uint64_t blockSize(std::span<const ChannelInfo> channels, std::uint64_t count);

}  // namespace kivo::recording
