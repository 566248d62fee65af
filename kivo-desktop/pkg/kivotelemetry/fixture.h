// Test and benchmark support: channels with their samples, laid out as a
// version-1 blob the way the lap builders lay them out.
#pragma once

#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/kivotelemetry/format.h"

namespace kivo::kivotelemetry::fixture {

// A channel named `name` with the catalogue's unit and scaling, holding
// `values` as T (int32_t, float or double) at `freq` samples per second.
template <class T>
ChannelWithData MakeChannel(std::string_view name, const std::vector<T>& values, std::uint16_t freq = 60) {
  ChannelFormat format = FormatOf(name);
  ChannelWithData c;
  c.Channel.SetName(name);
  c.Channel.SetUnit(format.Unit);
  c.Channel.DataType = std::is_floating_point_v<T> ? kDataTypeFloat : kDataTypeInt;
  c.Channel.DataLen = sizeof(T);
  c.Channel.NData = static_cast<std::uint32_t>(values.size());
  c.Channel.Freq = freq;
  c.Channel.Shift = format.Shift;
  c.Channel.Mul = format.Mul;
  c.Channel.Scale = format.Scale;
  c.Channel.Dps = format.Dps;
  c.Data.resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(c.Data.data(), values.data(), c.Data.size());  // little-endian host
  return c;
}

// The version-1 blob of the channels in order, with NextAddr and DataPtr set
// for that layout.
inline Bytes Blob(std::vector<ChannelWithData> channels) {
  const std::uint64_t data_at = kTelemetryHeaderSize + kChannelHeaderSize * channels.size();
  std::uint64_t next_sample = data_at;
  for (ChannelWithData& c : channels) {
    c.Channel.DataPtr = static_cast<std::uint32_t>(next_sample);
    next_sample += c.Data.size();
  }
  const std::uint64_t content = next_sample - kTelemetryHeaderSize;
  Bytes out;
  AppendTelemetryHeader(
      out, TelemetryHeader{1, static_cast<std::uint16_t>(channels.size()), static_cast<std::uint32_t>(content)});
  for (std::size_t i = 0; i < channels.size(); ++i) {
    channels[i].Channel.NextAddr = static_cast<std::uint32_t>(
        i + 1 < channels.size() ? kTelemetryHeaderSize + kChannelHeaderSize * (i + 1) : data_at);
    AppendChannel(out, channels[i].Channel);
  }
  for (const ChannelWithData& c : channels) out.insert(out.end(), c.Data.begin(), c.Data.end());
  return out;
}

}  // namespace kivo::kivotelemetry::fixture
