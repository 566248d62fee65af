// The syncs a growing file gets ahead of its closing sync, and their errors.
#include "pkg/recording/write_behind.h"

#include <unistd.h>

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

}  // namespace
}  // namespace kivo::recording
