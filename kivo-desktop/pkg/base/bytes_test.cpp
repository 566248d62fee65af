/*
 * Checks the reader and writer against byte patterns worked out by hand, then by round trips
 * through a shared buffer. Failure cases use sizes and offsets close to the 64-bit maximum, where
 * a check that adds them would wrap and let the access through.
 */
#include "pkg/base/bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo::base {
namespace {

TEST(ByteReaderTest, ReadsBothByteOrders) {
  const std::vector<std::uint8_t> data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  ByteReader r(data);
  EXPECT_EQ(r.U16LE().value(), 0x0201);
  EXPECT_EQ(r.U16BE().value(), 0x0304);
  // The three reads take 2, 2 and 4 bytes and end exactly at the end, so Seek is needed before
  // reading again.
  EXPECT_EQ(r.U32LE().value(), 0x08070605u);
  ASSERT_TRUE(r.Seek(0).has_value());
  EXPECT_EQ(r.U64LE().value(), 0x0807060504030201ull);
  ASSERT_TRUE(r.Seek(0).has_value());
  EXPECT_EQ(r.U64BE().value(), 0x0102030405060708ull);
  ASSERT_TRUE(r.Seek(0).has_value());
  EXPECT_EQ(r.U32BE().value(), 0x01020304u);
  // U32BE consumed bytes 0 to 3, so this reads the fifth byte.
  EXPECT_EQ(r.U8().value(), 0x05);
  EXPECT_EQ(r.Offset(), 5u);
  EXPECT_EQ(r.Remaining(), 3u);
}

TEST(ByteReaderTest, SignedAndFloatValues) {
  std::string buffer;
  ByteWriter w(buffer);
  w.I32LE(-2);
  w.I16BE(-300);
  w.I64LE(std::numeric_limits<std::int64_t>::min());
  w.I8(-1);
  w.F32LE(1.5f);
  w.F64BE(-0.1);
  w.F32BE(std::numeric_limits<float>::infinity());
  w.F64LE(6.02e23);
  // -2 is fffffffe, stored low byte first; -300 is 65536 - 300 = 65236, or fed4, stored high byte
  // first.
  ASSERT_EQ(buffer.substr(0, 6), std::string("\xfe\xff\xff\xff\xfe\xd4", 6));
  ByteReader r(buffer);
  EXPECT_EQ(r.I32LE().value(), -2);
  EXPECT_EQ(r.I16BE().value(), -300);
  EXPECT_EQ(r.I64LE().value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.I8().value(), -1);
  EXPECT_EQ(r.F32LE().value(), 1.5f);
  EXPECT_EQ(r.F64BE().value(), -0.1);
  EXPECT_TRUE(std::isinf(r.F32BE().value()));
  EXPECT_EQ(r.F64LE().value(), 6.02e23);
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(ByteReaderTest, FailsWithoutMovingOrReadingPastEnd) {
  const std::vector<std::uint8_t> data = {1, 2, 3};
  // A view of the first three bytes only: ASan would flag any read beyond.
  ByteReader r(std::span<const std::uint8_t>(data.data(), 3));
  ASSERT_TRUE(r.Skip(2).has_value());
  // One byte is left where four are wanted, so the read must fail and not return a partial value.
  auto wide = r.U32LE();
  ASSERT_FALSE(wide.has_value());
  EXPECT_NE(wide.error().message().find("offset 2"), std::string::npos) << wide.error().message();
  EXPECT_NE(wide.error().message().find("4 bytes"), std::string::npos) << wide.error().message();
  EXPECT_EQ(r.Offset(), 2u);
  EXPECT_FALSE(r.Bytes(2).has_value());
  // Added to position 2, this size would wrap round to 1 and look in range.
  EXPECT_FALSE(r.Skip(std::numeric_limits<std::uint64_t>::max()).has_value());
  EXPECT_FALSE(r.Bytes(std::numeric_limits<std::uint64_t>::max()).has_value());
  EXPECT_FALSE(r.Seek(4).has_value());
  EXPECT_FALSE(r.Seek(std::numeric_limits<std::uint64_t>::max()).has_value());
  EXPECT_EQ(r.Offset(), 2u);
  EXPECT_EQ(r.U8().value(), 3);
  EXPECT_FALSE(r.U8().has_value());
  // At the end, an empty read and a seek to the end itself still succeed.
  EXPECT_TRUE(r.Bytes(0).has_value());
  EXPECT_TRUE(r.Seek(3).has_value());
}

TEST(ByteReaderTest, BytesAndCharsViewInPlace) {
  const std::string data = "KVOREC01rest";
  ByteReader r(data);
  auto magic = r.Chars(8);
  ASSERT_TRUE(magic.has_value());
  EXPECT_EQ(*magic, "KVOREC01");
  // Equal pointers prove that the result is a view and not a copy.
  EXPECT_EQ(magic->data(), data.data());
  auto rest = r.Bytes(4);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), 4u);
  EXPECT_EQ(reinterpret_cast<const char*>(rest->data()), data.data() + 8);
}

TEST(ByteWriterTest, AppendsAndBackPatches) {
  std::vector<std::uint8_t> out = {0xaa};
  ByteWriter w(out);
  w.Bytes("BLK1");
  // The writer counts the byte already in the buffer, so the length field starts at 5, not 4.
  std::uint64_t lengthAt = w.Size();
  w.U32LE(0);
  w.Bytes(std::vector<std::uint8_t>{9, 9, 9});
  ASSERT_TRUE(w.PutAt<std::uint32_t>(lengthAt, 3).has_value());
  // Patching may reach bytes from before this writer: it replaces 0xaa and the "B" of the tag.
  ASSERT_TRUE(w.PutAt<std::uint16_t>(0, 0x0102, std::endian::big).has_value());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x01, 0x02, 'L', 'K', '1', 3, 0, 0, 0, 9, 9, 9}));
  EXPECT_FALSE(w.PutAt<std::uint32_t>(9, 1).has_value());
  // Offset 12 equals the size, so no written byte is there to overwrite; a patch never extends the
  // buffer.
  EXPECT_FALSE(w.PutAt<std::uint8_t>(12, 1).has_value());
  // This offset plus 8 bytes would wrap to 5 and seem to fit.
  EXPECT_FALSE(w.PutAt<std::uint64_t>(std::numeric_limits<std::uint64_t>::max() - 2, 1).has_value());
  EXPECT_EQ(out.size(), 12u);
}

}  // namespace
}  // namespace kivo::base
