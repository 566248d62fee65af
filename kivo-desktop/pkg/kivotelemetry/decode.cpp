#include "pkg/kivotelemetry/decode.h"

#include <unordered_set>

#include "pkg/kivotelemetry/endian.h"
#include "pkg/kivotelemetry/gzip.h"
#include "pkg/kivotelemetry/pack.h"

namespace kivo::kivotelemetry {
namespace {

template <class Raw>
void DecodeSamples(const std::uint8_t* p, const Channel& c, std::vector<double>& values) {
  const double mul = c.Mul;
  const double scale = c.Scale == 0 ? 1.0 : c.Scale;
  const double shift = c.Shift;
  values.resize(c.NData);
  for (std::uint32_t i = 0; i < c.NData; ++i) {
    double raw = detail::Load<Raw>(p + std::size_t{i} * sizeof(Raw), std::endian::little);
    values[i] = raw * mul / scale + shift;
  }
}

Result<DecodedChannels> DecodeVersion1(std::span<const std::uint8_t> blob) {
  auto head = ReadTelemetryHeader(blob);
  if (!head) return Fail(head.error());
  if (head->Version != 1) return Fail(Errorf("unknown telemetry version {}", head->Version));
  DecodedChannels result;
  // Headers may point at each other or at shared samples; what the chain
  // claims, counted as ContentLen counts it, must fit in the blob, so the
  // work stays within the blob's size.
  const std::uint64_t content = blob.size() - kTelemetryHeaderSize;
  std::uint64_t claimed = 0;
  std::unordered_set<std::uint64_t> visited;
  std::uint64_t addr = kTelemetryHeaderSize;
  for (unsigned i = 0; i < head->NumChannels; ++i) {
    if (addr + kChannelHeaderSize > blob.size()) {
      return Fail(Errorf("channel {}'s header is outside the telemetry", i));
    }
    if (!visited.insert(addr).second) return Fail(Errorf("channel {}'s header comes round again", i));
    Channel c = *ReadChannel(blob.subspan(addr));
    DecodedChannel out{std::string(c.NameText()), std::string(c.UnitText()), c.Freq, {}};
    // 64-bit: a u32 count times a u16 length must not wrap past the check.
    const std::uint64_t bytes = std::uint64_t{c.NData} * c.DataLen;
    if (std::uint64_t{c.DataPtr} + bytes > blob.size()) {
      return Fail(Errorf("channel {}'s samples are outside the telemetry", out.Name));
    }
    claimed += kChannelHeaderSize + bytes;
    if (claimed > content) return Fail(Errorf("channel {} takes more bytes than the telemetry holds", out.Name));
    const std::uint8_t* samples = blob.data() + c.DataPtr;
    if (c.DataType == kDataTypeInt && c.DataLen == 4) {
      DecodeSamples<std::int32_t>(samples, c, out.Values);
    } else if (c.DataType == kDataTypeFloat && c.DataLen == 4) {
      DecodeSamples<float>(samples, c, out.Values);
    } else if (c.DataType == kDataTypeFloat && c.DataLen == 8) {
      DecodeSamples<double>(samples, c, out.Values);
    } else {
      return Fail(Errorf("channel {} has an unknown data type {} ({} bytes)", out.Name, c.DataType, c.DataLen));
    }
    std::string name = out.Name;
    result.insert_or_assign(std::move(name), std::move(out));
    addr = c.NextAddr;
  }
  return result;
}

}  // namespace

Result<DecodedChannels> DecodeTelemetry(std::span<const std::uint8_t> bytes) {
  // Plain version-1 input is decoded where it lies, without the copies that
  // Uncompressed and Unpacked make.
  Bytes plain;
  if (IsGzip(bytes)) {
    auto inflated = Uncompressed(bytes);
    if (!inflated) return Fail(inflated.error());
    plain = std::move(*inflated);
    bytes = plain;
  }
  if (bytes.size() >= kTelemetryHeaderSize && bytes[0] != 1) {
    auto unpacked = Unpacked(bytes);
    if (!unpacked) return Fail(unpacked.error());
    plain = std::move(*unpacked);
    bytes = plain;
  }
  return DecodeVersion1(bytes);
}

}  // namespace kivo::kivotelemetry
