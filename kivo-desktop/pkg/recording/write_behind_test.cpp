// The syncs a growing file gets ahead of its closing sync, and their errors.
#include "pkg/recording/write_behind.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace kivo::recording {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// A pipe can't be synced: a sync started on one fails, and Finish says so
// even though the file's later syncs would not.
TEST(WriteBehind, FinishGivesTheErrorOfASyncItStarted) {
  struct Case {
    std::vector<std::uint64_t> sizes;
    bool synced;
  } cases[] = {
      {{}, false},
      {{kMiB, 8 * kMiB - 1}, false},
      {{8 * kMiB}, true},
      {{kMiB, 9 * kMiB, 30 * kMiB}, true},
  };
  for (const Case& c : cases) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    base::File read_end = base::File::Adopt(ends[0], "pipe");
    base::File pipe = base::File::Adopt(ends[1], "pipe");
    WriteBehind behind(pipe);
    for (std::uint64_t size : c.sizes) behind.Grew(size);
    auto finished = behind.Finish();
    EXPECT_EQ(finished.has_value(), !c.synced) << c.sizes.size();
    if (!finished) {
      EXPECT_NE(finished.error().message().find("sync"), std::string::npos);
    }
  }
}

// The address space a process has mapped, in bytes.
rlim_t Mapped() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Whether a thread can be had now.
bool AThreadStarts() {
  try {
    std::thread([] {}).join();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Grows a file past a sync with no room left for a thread's stack, then past
// the next sync with room again; exits 0 once Finish gave that sync's error
// (a pipe can't be synced).
[[noreturn]] void GrowWithNoRoomForAThreadThenWithRoom() {
  int ends[2];
  if (::pipe(ends) != 0) _exit(2);
  base::File pipe = base::File::Adopt(ends[1], "pipe");
  WriteBehind behind(pipe);
  // Stacks of 8 MiB, whatever stack limit the machine gives.
  pthread_attr_t stacks;
  if (pthread_attr_init(&stacks) != 0 || pthread_attr_setstacksize(&stacks, 8 * kMiB) != 0 ||
      pthread_setattr_default_np(&stacks) != 0)
    _exit(3);
  rlimit room;
  if (getrlimit(RLIMIT_AS, &room) != 0) _exit(3);
  const rlimit none{Mapped() + kMiB, room.rlim_max};
  if (setrlimit(RLIMIT_AS, &none) != 0) _exit(3);
  if (AThreadStarts()) _exit(5);
  behind.Grew(8 * kMiB);
  if (setrlimit(RLIMIT_AS, &room) != 0) _exit(3);
  behind.Grew(16 * kMiB);
  _exit(behind.Finish() ? 4 : 0);
}

// A sync whose thread can't start leaves the file to the next sync, or the
// closing one: the writer goes on.
TEST(WriteBehind, ASyncThatCantStartIsLeftToTheNextSync) {
  // In a process of its own: a fork would keep stacks of threads that ended.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(GrowWithNoRoomForAThreadThenWithRoom(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kivo::recording
