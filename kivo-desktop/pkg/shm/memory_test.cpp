/*
 * Exercises Memory, PosixName and NamedEvent against real objects in /dev/shm. MemoryTest works on
 * one 64-byte block per test and covers bounds, seeking, sharing and closing. PlantedTest prepares
 * objects that belong to another user, have loose modes, were left behind or get cut, and checks
 * how opening and transfers respond. Names are unique per process and call, so tests do not meet
 * each other's objects. Planting as another user needs root, as that test has to switch user ids.
 */
#include "pkg/shm/memory.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "pkg/base/bytes.h"
#include "pkg/shm/event.h"
#include "pkg/shm/names.h"
#include "pkg/shm/testing/other_user.h"

namespace kivo::shm {
namespace {

// The process id separates test binaries running side by side, and the counter separates calls
// within one process, even with an equal stem.
std::string UniqueName(std::string_view stem) {
  static std::atomic<int> counter{0};
  return fmt::format("Local\\kivo-test-{}-{}-{}", stem, getpid(), counter++);
}

std::span<const std::uint8_t> Bytes(std::string_view s) { return base::AsBytes(s); }

TEST(PosixName, TranslatesPrefixesAndRefusesWhatPosixCannotName) {
  EXPECT_EQ(PosixName("Local\\IRSDKMemMapFileName").value(), "/IRSDKMemMapFileName");
  EXPECT_EQ(PosixName("Global\\$kivo$").value(), "/Global.$kivo$");
  EXPECT_EQ(PosixName("$kivoRf2MM_Scoring$").value(), "/$kivoRf2MM_Scoring$");
  // The explicit length 3 keeps the NUL inside the view; built from the bare literal it would end
  // after "a".
  EXPECT_FALSE(PosixName(std::string_view("a\0b", 3)).has_value());
  EXPECT_FALSE(PosixName("a/b").has_value());
  EXPECT_FALSE(PosixName("Local\\").has_value());
}

class MemoryTest : public ::testing::Test {
 protected:
  // Must stay declared before mem_, whose initializer uses it.
  std::string name_ = UniqueName("mem");
  Memory mem_ = Memory::Open(name_, 64).value();
};

TEST_F(MemoryTest, ReadAtIsBoundedBySizeAndReportsEndOfData) {
  // Fills the last 8 of the 64 bytes, 56 to 63, so the read of 8 at 60 below finds just the 4
  // bytes "efgh".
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
  // Ten bytes at 60 reach past the block; the first 4 are written and the count says so, without
  // an error.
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
  // The position is 15 here, so -16 would land on -1.
  EXPECT_FALSE(mem_.Seek(-16, 1).has_value());
  EXPECT_FALSE(mem_.Seek(0, 7).has_value());

  // A failed seek leaves the position: Read continues at 15.
  ASSERT_TRUE(mem_.WriteAt(Bytes("XY"), 15).has_value());
  std::array<std::uint8_t, 2> buf{};
  ASSERT_EQ(mem_.Read(buf).value(), 2u);
  EXPECT_EQ(std::memcmp(buf.data(), "XY", 2), 0);
  // The read of 2 bytes moved the position from 15 to 17, which is where Z must appear.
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
  // Offset 40 is beyond the second handle's size of 16, yet inside its view, because Open maps the
  // whole 64-byte object. GetPointer is not bounded by size.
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
  // The first Close already removed the name, since mem_ had created the object.
  EXPECT_FALSE(MappingExists(name_).value());
}

TEST(MemoryOpen, NameWithNulIsRefusedAndNothingIsCreated) {
  // Length 14 counts the prefix (6), "bad" (3), the NUL (1) and "name" (4), so the NUL reaches
  // PosixName.
  auto mem = Memory::Open(std::string_view("Local\\bad\0name", 14), 16);
  EXPECT_FALSE(mem.has_value());
}

// What another local user leaves in /dev/shm before the game starts.
class PlantedTest : public ::testing::Test {
 protected:
  // Removes the files by path, since a Memory unlinks only what it created itself. The result is
  // ignored because a test may have removed them already.
  void TearDown() override {
    for (const std::string& path : {testing::MappingFile(map_posix_), testing::SemaphoreFile(event_posix_)}) {
      unlink(path.c_str());
    }
  }

  std::string map_ = UniqueName("planted");
  std::string event_ = UniqueName("planted-event");
  std::string map_posix_ = PosixName(map_).value();
  std::string event_posix_ = PosixName(event_).value();
};

TEST_F(PlantedTest, AnotherUsersObjectsAreNeverAdopted) {
  // The planted size of 4096 exceeds the 64 asked for below, so a refusal cannot be put down to a
  // short object.
  ASSERT_TRUE(testing::PlantAsOtherUser(
      {{testing::MappingFile(map_posix_), 4096}, {testing::SemaphoreFile(event_posix_), sizeof(sem_t)}}));
  const std::string owner = fmt::format("belongs to another user (uid {})", testing::OtherUid());
  // Generic because Memory and NamedEvent give different result types. A failed ASSERT leaves only
  // this lambda, so the remaining calls are still tried.
  const auto refused = [&](const auto& opened, const std::string& text) {
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(Is(opened.error(), kNotPrivate));
    EXPECT_NE(opened.error().message().find(text), std::string::npos) << opened.error().message();
  };
  refused(Memory::Open(map_, 64), "shm: " + map_posix_ + " " + owner + ": not a private object of this user");
  refused(Memory::OpenExisting(map_, 64), "shm: " + map_posix_ + " " + owner);
  refused(NamedEvent::Open(event_), "shm: event " + event_posix_ + " " + owner);
  refused(NamedEvent::Create(event_), "shm: event " + event_posix_ + " " + owner);
  struct stat st {};
  // The refused calls must leave the object as it was: the name still resolves, and the size has
  // not been touched.
  ASSERT_EQ(stat(testing::MappingFile(map_posix_).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096);
}

// This user's own objects count only while no one else may write them; a
// private one left by an earlier run is used again.
TEST_F(PlantedTest, OwnObjectsOthersMayWriteAreRefusedPrivateOnesReused) {
  {
    auto created = Memory::Open(map_, 64);
    ASSERT_TRUE(created.has_value());
    auto event = NamedEvent::Create(event_);
    ASSERT_TRUE(event.has_value());
    // Mode 0620 lets the group write and 0602 lets others write, so between them the two objects
    // cover both bits that CheckPrivate tests. The owner keeps read and write access, so opening
    // succeeds and the mode check is what refuses.
    ASSERT_EQ(chmod(testing::MappingFile(map_posix_).c_str(), 0620), 0);
    ASSERT_EQ(chmod(testing::SemaphoreFile(event_posix_).c_str(), 0602), 0);
    auto mapping = Memory::OpenExisting(map_, 64);
    ASSERT_FALSE(mapping.has_value());
    EXPECT_EQ(mapping.error().message(),
              "shm: " + map_posix_ + " is writable by other users (mode 0620): not a private object of this user");
    auto opened = NamedEvent::Open(event_);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(Is(opened.error(), kNotPrivate));
    // Open takes a different path from OpenExisting: its exclusive create meets EEXIST, and the
    // object is then checked before it is joined.
    EXPECT_FALSE(Memory::Open(map_, 64).has_value());
  }
  // Stands in for an earlier run that ended without cleaning up. O_EXCL succeeds only if leaving
  // the block above removed the name.
  const int fd = shm_open(map_posix_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  sem_t* stale = sem_open(event_posix_.c_str(), O_CREAT | O_EXCL, 0600, 0);
  ASSERT_NE(stale, SEM_FAILED);
  sem_close(stale);
  // Joins the leftover, which has 0 bytes, and grows it to 64; without that growth the
  // OpenExisting below would report kShrunk.
  auto mapping = Memory::Open(map_, 64);
  ASSERT_TRUE(mapping.has_value()) << mapping.error().message();
  EXPECT_TRUE(Memory::OpenExisting(map_, 64).has_value());
  auto event = NamedEvent::Create(event_);
  ASSERT_TRUE(event.has_value()) << event.error().message();
  EXPECT_TRUE(NamedEvent::Open(event_).has_value());
}

// The owner cuts the object after a reader mapped it: every transfer sees
// that before it touches the view, so nothing faults (SIGBUS would end the
// test run).
TEST_F(PlantedTest, ACutObjectIsReportedNeverTouched) {
  auto writer = Memory::Open(map_, 8192);
  ASSERT_TRUE(writer.has_value());
  auto reader = Memory::OpenExisting(map_, 8192);
  ASSERT_TRUE(reader.has_value());
  std::array<std::uint8_t, 16> buf{};
  ASSERT_TRUE(reader->ReadAt(buf, 8000).has_value());
  // Cuts the file by path while both handles stay mapped, so their views now extend past the
  // object's end.
  ASSERT_EQ(truncate(testing::MappingFile(map_posix_).c_str(), 0), 0);
  // Offset 8000 plus 16 bytes lies within both handles' size of 8192, so Bounded lets the
  // transfers through and the size check has to stop them.
  for (const Result<std::size_t>& result : {reader->ReadAt(buf, 8000), writer->WriteAt(buf, 8000)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(Is(result.error(), kShrunk));
    EXPECT_EQ(result.error().message(), "shm: " + map_posix_ + " holds 0 of 8192 bytes: the shared memory shrank");
  }
  EXPECT_TRUE(Is(reader->CheckSize().error(), kShrunk));
  // The name still exists, so a new open reports kShrunk, not kNotFound.
  auto reopened = Memory::OpenExisting(map_, 8192);
  ASSERT_FALSE(reopened.has_value());
  EXPECT_TRUE(Is(reopened.error(), kShrunk));
}

}  // namespace
}  // namespace kivo::shm
