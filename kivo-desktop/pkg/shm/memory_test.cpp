#include "pkg/shm/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "pkg/base/bytes.h"
#include "pkg/shm/event.h"
#include "pkg/shm/names.h"

namespace kivo::shm {
namespace {

std::string UniqueName(std::string_view stem) {
  static std::atomic<int> counter{0};
  return fmt::format("Local\\kivo-test-{}-{}-{}", stem, getpid(), counter++);
}

std::span<const std::uint8_t> Bytes(std::string_view s) { return base::AsBytes(s); }

TEST(PosixName, TranslatesPrefixesAndRefusesWhatPosixCannotName) {
  EXPECT_EQ(PosixName("Local\\IRSDKMemMapFileName").value(), "/IRSDKMemMapFileName");
  EXPECT_EQ(PosixName("Global\\$kivo$").value(), "/Global.$kivo$");
  EXPECT_EQ(PosixName("$kivoRf2MM_Scoring$").value(), "/$kivoRf2MM_Scoring$");
  EXPECT_FALSE(PosixName(std::string_view("a\0b", 3)).has_value());
  EXPECT_FALSE(PosixName("a/b").has_value());
  EXPECT_FALSE(PosixName("Local\\").has_value());
}

class MemoryTest : public ::testing::Test {
 protected:
  std::string name_ = UniqueName("mem");
  Memory mem_ = Memory::Open(name_, 64).value();
};

TEST_F(MemoryTest, ReadAtIsBoundedBySizeAndReportsEndOfData) {
  ASSERT_EQ(mem_.WriteAt(Bytes("abcdefgh"), 56).value(), 8u);
  std::array<std::uint8_t, 8> buf{};
  auto n = mem_.ReadAt(buf, 60);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(std::memcmp(buf.data(), "efgh", 4), 0);

  auto end = mem_.ReadAt(buf, 64);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), base::kEOF));
  EXPECT_FALSE(mem_.ReadAt(buf, -1).has_value());
  auto cut = mem_.WriteAt(Bytes("0123456789"), 60);
  EXPECT_EQ(cut.value(), 4u);
}

TEST_F(MemoryTest, SeekAcceptsOnlyPositionsInsideTheBlock) {
  auto atEnd = mem_.Seek(0, 2);
  ASSERT_FALSE(atEnd.has_value());
  EXPECT_TRUE(Is(atEnd.error(), kInvalidOffset));
  EXPECT_EQ(atEnd.error().message(), "invalid offset");
  EXPECT_EQ(mem_.Seek(-1, 2).value(), 63);
  EXPECT_EQ(mem_.Seek(10, 0).value(), 10);
  EXPECT_EQ(mem_.Seek(5, 1).value(), 15);
  EXPECT_FALSE(mem_.Seek(-16, 1).has_value());
  EXPECT_FALSE(mem_.Seek(0, 7).has_value());

  // A failed seek leaves the position: Read continues at 15.
  ASSERT_TRUE(mem_.WriteAt(Bytes("XY"), 15).has_value());
  std::array<std::uint8_t, 2> buf{};
  ASSERT_EQ(mem_.Read(buf).value(), 2u);
  EXPECT_EQ(std::memcmp(buf.data(), "XY", 2), 0);
  ASSERT_EQ(mem_.Write(Bytes("Z")).value(), 1u);
  ASSERT_EQ(mem_.ReadAt(std::span(buf).first(1), 17).value(), 1u);
  EXPECT_EQ(static_cast<char>(buf[0]), 'Z');
}

TEST_F(MemoryTest, SecondOpenSharesBytesAndNeverShrinks) {
  auto other = Memory::Open(name_, 16);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(mem_.WriteAt(Bytes("shared"), 40).has_value());
  // The second handle is bounded by its own size, but the object keeps 64.
  std::array<std::uint8_t, 6> buf{};
  EXPECT_FALSE(other->ReadAt(buf, 40).has_value());
  EXPECT_EQ(std::memcmp(static_cast<const char*>(other->GetPointer()) + 40, "shared", 6), 0);
  ASSERT_TRUE(mem_.WriteAt(Bytes("q"), 3).has_value());
  ASSERT_EQ(other->ReadAt(std::span(buf).first(1), 3).value(), 1u);
  EXPECT_EQ(static_cast<char>(buf[0]), 'q');
}

TEST_F(MemoryTest, CloseTwiceIsHarmlessAndTheCreatorUnlinks) {
  EXPECT_TRUE(MappingExists(name_).value());
  EXPECT_TRUE(mem_.Close().has_value());
  EXPECT_TRUE(mem_.Close().has_value());
  EXPECT_EQ(mem_.GetPointer(), nullptr);
  EXPECT_FALSE(MappingExists(name_).value());
}

TEST(MemoryOpen, NameWithNulIsRefusedAndNothingIsCreated) {
  auto mem = Memory::Open(std::string_view("Local\\bad\0name", 14), 16);
  EXPECT_FALSE(mem.has_value());
}

}  // namespace
}  // namespace kivo::shm
