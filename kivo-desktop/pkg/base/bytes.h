// Bounds-checked reading and writing of binary records in either byte order.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/error.h"

namespace kivo::base {

// The one byte type of binary data: std::uint8_t, viewed in place.
inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::span<std::uint8_t> AsWritableBytes(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

template <class T>
concept ByteValue = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// Reads values from a byte range it does not own (the bytes must outlive it).
// A read that would pass the end fails with the offset and the wanted size and
// leaves the position where it was.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
  explicit ByteReader(std::string_view data) : data_(AsBytes(data)) {}

  Result<std::uint8_t> U8() { return Read<std::uint8_t>(std::endian::little); }
  Result<std::int8_t> I8() { return Read<std::int8_t>(std::endian::little); }
  Result<std::uint16_t> U16LE() { return Read<std::uint16_t>(std::endian::little); }
  Result<std::uint32_t> U32LE() { return Read<std::uint32_t>(std::endian::little); }
  Result<std::uint64_t> U64LE() { return Read<std::uint64_t>(std::endian::little); }
  Result<std::int16_t> I16LE() { return Read<std::int16_t>(std::endian::little); }
  Result<std::int32_t> I32LE() { return Read<std::int32_t>(std::endian::little); }
  Result<std::int64_t> I64LE() { return Read<std::int64_t>(std::endian::little); }
  Result<float> F32LE() { return Read<float>(std::endian::little); }
  Result<double> F64LE() { return Read<double>(std::endian::little); }
  Result<std::uint16_t> U16BE() { return Read<std::uint16_t>(std::endian::big); }
  Result<std::uint32_t> U32BE() { return Read<std::uint32_t>(std::endian::big); }
  Result<std::uint64_t> U64BE() { return Read<std::uint64_t>(std::endian::big); }
  Result<std::int16_t> I16BE() { return Read<std::int16_t>(std::endian::big); }
  Result<std::int32_t> I32BE() { return Read<std::int32_t>(std::endian::big); }
  Result<std::int64_t> I64BE() { return Read<std::int64_t>(std::endian::big); }
  Result<float> F32BE() { return Read<float>(std::endian::big); }
  Result<double> F64BE() { return Read<double>(std::endian::big); }

  // The next n bytes, viewed in place.
  Result<std::span<const std::uint8_t>> Bytes(std::uint64_t n);
  // The next n bytes as characters, viewed in place.
  Result<std::string_view> Chars(std::uint64_t n);
  Result<void> Skip(std::uint64_t n);
  // Moves to an absolute position; the end itself is a valid position.
  Result<void> Seek(std::uint64_t pos);

  std::uint64_t Offset() const { return pos_; }
  std::uint64_t Remaining() const { return data_.size() - pos_; }
  std::uint64_t Size() const { return data_.size(); }

  template <ByteValue T>
  Result<T> Read(std::endian order);

 private:
  Result<void> Check(std::uint64_t n) const;

  std::span<const std::uint8_t> data_;
  std::uint64_t pos_ = 0;
};

// Appends values to a buffer it does not own (the buffer must outlive it).
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) : vector_(&out) {}
  explicit ByteWriter(std::string& out) : string_(&out) {}

  void U8(std::uint8_t v) { Put(v, std::endian::little); }
  void I8(std::int8_t v) { Put(v, std::endian::little); }
  void U16LE(std::uint16_t v) { Put(v, std::endian::little); }
  void U32LE(std::uint32_t v) { Put(v, std::endian::little); }
  void U64LE(std::uint64_t v) { Put(v, std::endian::little); }
  void I16LE(std::int16_t v) { Put(v, std::endian::little); }
  void I32LE(std::int32_t v) { Put(v, std::endian::little); }
  void I64LE(std::int64_t v) { Put(v, std::endian::little); }
  void F32LE(float v) { Put(v, std::endian::little); }
  void F64LE(double v) { Put(v, std::endian::little); }
  void U16BE(std::uint16_t v) { Put(v, std::endian::big); }
  void U32BE(std::uint32_t v) { Put(v, std::endian::big); }
  void U64BE(std::uint64_t v) { Put(v, std::endian::big); }
  void I16BE(std::int16_t v) { Put(v, std::endian::big); }
  void I32BE(std::int32_t v) { Put(v, std::endian::big); }
  void I64BE(std::int64_t v) { Put(v, std::endian::big); }
  void F32BE(float v) { Put(v, std::endian::big); }
  void F64BE(double v) { Put(v, std::endian::big); }
  void Bytes(std::span<const std::uint8_t> bytes);
  void Bytes(std::string_view bytes);

  template <ByteValue T>
  void Put(T value, std::endian order);

  // Overwrites sizeof(T) already written bytes at `offset`, e.g. a length
  // field known only after the body; fails if they were not written yet.
  template <ByteValue T>
  Result<void> PutAt(std::uint64_t offset, T value, std::endian order = std::endian::little);

  // Bytes in the buffer, including any that were there before this writer.
  std::uint64_t Size() const;

 private:
  Result<void> Patch(std::uint64_t offset, const std::uint8_t* bytes, std::size_t n);

  std::vector<std::uint8_t>* vector_ = nullptr;
  std::string* string_ = nullptr;
};

namespace detail {

template <ByteValue T>
auto ToBytes(T value, std::endian order) {
  using U = std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                    std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>, T>>;
  static_assert(sizeof(U) == sizeof(T));
  U bits = std::bit_cast<U>(value);
  if (order != std::endian::native) bits = std::byteswap(bits);
  return std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(bits);
}

template <ByteValue T>
T FromBytes(const std::uint8_t* bytes, std::endian order) {
  std::array<std::uint8_t, sizeof(T)> raw;
  std::copy(bytes, bytes + sizeof(T), raw.begin());
  if (order != std::endian::native) std::reverse(raw.begin(), raw.end());
  return std::bit_cast<T>(raw);
}

}  // namespace detail

template <ByteValue T>
Result<T> ByteReader::Read(std::endian order) {
  if (auto ok = Check(sizeof(T)); !ok) return std::unexpected(ok.error());
  T value = detail::FromBytes<T>(data_.data() + pos_, order);
  pos_ += sizeof(T);
  return value;
}

template <ByteValue T>
void ByteWriter::Put(T value, std::endian order) {
  auto bytes = detail::ToBytes(value, order);
  Bytes(std::span<const std::uint8_t>(bytes));
}

template <ByteValue T>
Result<void> ByteWriter::PutAt(std::uint64_t offset, T value, std::endian order) {
  auto bytes = detail::ToBytes(value, order);
  return Patch(offset, bytes.data(), bytes.size());
}

}  // namespace kivo::base
