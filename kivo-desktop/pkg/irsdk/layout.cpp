#include "pkg/irsdk/layout.h"

#include <bit>
#include <cstring>

#include "pkg/irsdk/errors.h"

namespace kivo::irsdk {

const Error kNotConnected = Error::Sentinel("irsdk: not connected to iRacing");
const Error kVarNotFound = Error::Sentinel("irsdk: variable not found");
const Error kNotInitialised = Error::Sentinel("irsdk: not initialised");
const Error kCorrupt = Error::Sentinel("irsdk: memory image is corrupt or truncated");
const Error kSimNotRunning = Error::Sentinel("irsdk: iRacing sim is not running");

static_assert(std::endian::native == std::endian::little, "the image is read in place as little-endian");

std::int64_t ElementSize(VarType type) {
  switch (type) {
    case VarType::kChar:
    case VarType::kBool: return 1;
    case VarType::kInt:
    case VarType::kBitField:
    case VarType::kFloat: return 4;
    case VarType::kDouble: return 8;
  }
  return 0;
}

bool RangeFits(std::int64_t offset, std::int64_t length, std::int64_t size) {
  return offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

namespace {

template <class T>
T Load(std::span<const std::byte> b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

}  // namespace

std::int32_t LoadI32(std::span<const std::byte> b, std::size_t at) { return Load<std::int32_t>(b, at); }
std::uint32_t LoadU32(std::span<const std::byte> b, std::size_t at) { return Load<std::uint32_t>(b, at); }
std::uint64_t LoadU64(std::span<const std::byte> b, std::size_t at) { return Load<std::uint64_t>(b, at); }
float LoadF32(std::span<const std::byte> b, std::size_t at) { return Load<float>(b, at); }
double LoadF64(std::span<const std::byte> b, std::size_t at) { return Load<double>(b, at); }

Result<Header> ParseHeader(std::span<const std::byte> image) {
  if (image.size() < kHeaderSize) return Fail(kNotInitialised);
  const auto size = static_cast<std::int64_t>(image.size());
  Header h;
  std::int32_t* fields[] = {&h.Version,           &h.Status,  &h.TickRate,        &h.SessionInfoUpdate,
                            &h.SessionInfoLen,    &h.SessionInfoOffset, &h.NumVars, &h.VarHeaderOffset,
                            &h.NumBuf,            &h.BufLen,  &h.CurBufTickCount};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = LoadI32(image, 4 * i);
  h.CurBuf = static_cast<std::uint8_t>(image[44]);

  if (static_cast<std::uint32_t>(h.NumBuf) > kMaxBufs || h.BufLen < 0 ||
      !RangeFits(0, kHeaderSize + kVarBufHeaderSize * h.NumBuf, size)) {
    return Fail(kCorrupt);
  }
  if (h.NumVars < 0 || h.VarHeaderOffset < 0 ||
      !RangeFits(h.VarHeaderOffset, std::int64_t{kVarHeaderSize} * h.NumVars, size)) {
    return Fail(kCorrupt);
  }
  h.VarBufs.reserve(h.NumBuf);
  for (int i = 0; i < h.NumBuf; ++i) {
    std::size_t at = kHeaderSize + kVarBufHeaderSize * i;
    VarBufHeader b{LoadI32(image, at), LoadI32(image, at + 4), LoadI32(image, at + 8)};
    if (!RangeFits(b.BufOffset, h.BufLen, size)) return Fail(kCorrupt);
    h.VarBufs.push_back(b);
  }
  return h;
}

std::string FixedText(std::span<const std::byte> field) {
  const char* p = reinterpret_cast<const char*>(field.data());
  return std::string(p, strnlen(p, field.size()));
}

VarHeader ParseOneVarHeader(std::span<const std::byte> raw) {
  VarHeader v;
  v.Type = static_cast<VarType>(LoadI32(raw, 0));
  v.Offset = LoadI32(raw, 4);
  v.Count = LoadI32(raw, 8);
  v.CountAsTime = raw[12] != std::byte{0};
  v.Name = FixedText(raw.subspan(16, 32));
  v.Desc = FixedText(raw.subspan(48, 64));
  v.Unit = FixedText(raw.subspan(112, 32));
  return v;
}

std::vector<VarHeader> ParseVarHeaders(std::span<const std::byte> image, std::int64_t offset, std::int64_t count) {
  const auto size = static_cast<std::int64_t>(image.size());
  std::vector<VarHeader> out;
  if (offset < 0 || count <= 0 || offset >= size) return out;
  std::int64_t n = std::min<std::int64_t>(count, (size - offset) / std::int64_t{kVarHeaderSize});
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    out.push_back(ParseOneVarHeader(image.subspan(static_cast<std::size_t>(offset + i * kVarHeaderSize), kVarHeaderSize)));
  }
  return out;
}

}  // namespace kivo::irsdk
