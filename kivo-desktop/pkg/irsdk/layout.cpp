/*
 * Turns raw image bytes into headers, variable descriptions and typed values. ParseHeader checks
 * counts and offsets before it returns them; its VarHeaderOffset and NumVars can then go to
 * ParseVarHeaders, which cuts the table into 144-byte records for ParseOneVarHeader. ReadElement
 * decodes one value by its type code, and AsDouble reduces the result to a number. The functions
 * share no state, and bad data comes back as an error, an empty optional or an empty list.
 */
#include "pkg/irsdk/layout.h"

#include <cstring>

#include "pkg/irsdk/errors.h"

namespace kivo::irsdk {

std::int64_t ElementSize(VarType type) {
  switch (type) {
    case VarType::kChar:
    case VarType::kBool:
      return 1;
    case VarType::kInt:
    case VarType::kBitField:
    case VarType::kFloat:
      return 4;
    case VarType::kDouble:
      return 8;
  }
  return 0;
}

bool RangeFits(std::int64_t offset, std::int64_t length, std::int64_t size) {
  // Comparing with size - offset avoids the sum offset + length, which could overflow. With offset
  // 100, length 50 and size 120, the last test is 50 <= 20 and fails.
  return offset >= 0 && length >= 0 && offset <= size && length <= size - offset;
}

std::optional<Scalar> ReadElement(std::span<const std::uint8_t> bytes, std::int64_t at, VarType type) {
  auto as = [&]<class T>(std::optional<T> v) -> std::optional<Scalar> {
    if (!v) return std::nullopt;
    return Scalar(*v);
  };
  switch (type) {
    case VarType::kChar:
      return as(LoadAt<std::uint8_t>(bytes, at));
    case VarType::kBool: {
      auto b = LoadAt<std::uint8_t>(bytes, at);
      if (!b) return std::nullopt;
      // Any nonzero byte reads as true, so 2 and 255 give the same result as 1.
      return Scalar(*b != 0);
    }
    case VarType::kInt:
      return as(LoadAt<std::int32_t>(bytes, at));
    case VarType::kBitField:
      return as(LoadAt<std::uint32_t>(bytes, at));
    case VarType::kFloat:
      return as(LoadAt<float>(bytes, at));
    case VarType::kDouble:
      return as(LoadAt<double>(bytes, at));
  }
  return std::nullopt;
}

double AsDouble(const Scalar& value) {
  return std::visit(
      [](auto v) -> double {
        if constexpr (std::is_same_v<decltype(v), bool>) {
          return v ? 1.0 : 0.0;
        } else {
          return static_cast<double>(v);
        }
      },
      value);
}

Result<Header> ParseHeader(std::span<const std::uint8_t> image) {
  if (image.size() < kHeaderSize) return Fail(kNotInitialised);
  const auto size = static_cast<std::int64_t>(image.size());
  base::ByteReader r(image);
  Header h;
  // The first 48 bytes are there, so these reads cannot fail.
  for (std::int32_t* field :
       {&h.Version, &h.Status, &h.TickRate, &h.SessionInfoUpdate, &h.SessionInfoLen, &h.SessionInfoOffset, &h.NumVars,
        &h.VarHeaderOffset, &h.NumBuf, &h.BufLen, &h.CurBufTickCount}) {
    *field = r.I32LE().value_or(0);
  }
  h.CurBuf = r.U8().value_or(0);

  // The cast makes a negative NumBuf huge: -1 becomes 4294967295 and fails the same test as 5.
  // With NumBuf 4 the image needs at least 48 + 16 * 4 = 112 bytes.
  if (static_cast<std::uint32_t>(h.NumBuf) > kMaxBufs || h.BufLen < 0 ||
      !RangeFits(0, kHeaderSize + kVarBufHeaderSize * h.NumBuf, size)) {
    return Fail(kCorrupt);
  }
  if (h.NumVars < 0 || h.VarHeaderOffset < 0 ||
      !RangeFits(h.VarHeaderOffset, std::int64_t{kVarHeaderSize} * h.NumVars, size)) {
    return Fail(kCorrupt);
  }
  h.VarBufs.reserve(static_cast<std::size_t>(h.NumBuf));
  for (int i = 0; i < h.NumBuf; ++i) {
    // Only the first 12 of a descriptor's 16 bytes are read, so the position is set anew for each
    // i: 48, 64, 80, 96.
    if (!r.Seek(kHeaderSize + kVarBufHeaderSize * i)) return Fail(kCorrupt);
    auto tick = r.I32LE();
    auto offset = r.I32LE();
    auto begin = r.I32LE();
    if (!tick || !offset || !begin) return Fail(kCorrupt);
    VarBufHeader b{*tick, *offset, *begin};
    if (!RangeFits(b.BufOffset, h.BufLen, size)) return Fail(kCorrupt);
    h.VarBufs.push_back(b);
  }
  return h;
}

std::string FixedText(std::span<const std::uint8_t> field) {
  const char* p = reinterpret_cast<const char*>(field.data());
  return std::string(p, strnlen(p, field.size()));
}

// Needs at least 144 bytes in raw, since a subspan past its end is undefined behaviour;
// ParseVarHeaders passes exactly that many.
VarHeader ParseOneVarHeader(std::span<const std::uint8_t> raw) {
  VarHeader v;
  v.Type = static_cast<VarType>(LoadAt<std::int32_t>(raw, 0).value_or(-1));
  v.Offset = LoadAt<std::int32_t>(raw, 4).value_or(0);
  v.Count = LoadAt<std::int32_t>(raw, 8).value_or(0);
  v.CountAsTime = LoadAt<std::uint8_t>(raw, 12).value_or(0) != 0;
  v.Name = FixedText(raw.subspan(16, 32));
  v.Desc = FixedText(raw.subspan(48, 64));
  v.Unit = FixedText(raw.subspan(112, 32));
  return v;
}

std::vector<VarHeader> ParseVarHeaders(std::span<const std::uint8_t> image, std::int64_t offset, std::int64_t count) {
  const auto size = static_cast<std::int64_t>(image.size());
  std::vector<VarHeader> out;
  if (offset < 0 || count <= 0 || offset >= size) return out;
  // The division rounds down and so drops a partial last record: 1000 bytes with offset 112 leave
  // 888, room for 6 records, so a count of 10 yields 6.
  std::int64_t n = std::min<std::int64_t>(count, (size - offset) / std::int64_t{kVarHeaderSize});
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    out.push_back(
        ParseOneVarHeader(image.subspan(static_cast<std::size_t>(offset + i * kVarHeaderSize), kVarHeaderSize)));
  }
  return out;
}

}  // namespace kivo::irsdk
