// The comparison-lap cache on a real folder.
#include "pkg/reference/cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "pkg/base/testing/scratch_dir.h"

namespace kivo::reference {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

class CacheTest : public ::testing::Test {
 protected:
  // Runs after cache_ is built, which works because the cache holds a pointer to the clock and
  // asks it at each use.
  void SetUp() override { clock_.SetWallTime(std::chrono::sys_days(std::chrono::year{2026} / 6 / 1)); }
  fs::path Dir() const { return scratch_.path() / "cache" / "comparison-laps"; }
  // Backdates a file against the fake clock, the one the prune reckons by.
  void Age(const fs::path& file, std::chrono::hours by) {
    auto t = std::chrono::system_clock::to_time_t(clock_.WallNow() - by);
    timespec ts{t, 0};
    const timespec times[2] = {ts, ts};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

  base::testing::ScratchDir scratch_{"comparison-cache"};
  base::FakeClock clock_;
  // Has to stay the last member: its initializer calls Dir(), which needs scratch_ already built,
  // and it uses clock_.
  Cache cache_{Dir(), &clock_};
};

TEST_F(CacheTest, OnlyPlainIdsNameFiles) {
  // 64 characters is the longest usable id and 65 the first one too long. The last id fails
  // because its bytes lie outside ASCII.
  const std::pair<std::string, bool> ids[] = {{"own-abc-123", true},
                                              {std::string(64, 'a'), true},
                                              {std::string(65, 'a'), false},
                                              {"", false},
                                              {"../x", false},
                                              {"a/b", false},
                                              {"a.b", false},
                                              {"a b", false},
                                              {"é", false}};
  for (const auto& [id, usable] : ids) EXPECT_EQ(Cache::UsableId(id), usable) << id;

  // An id that climbs out is never read, written or deleted.
  fs::create_directories(Dir());
  // This is the very file that "../secret" would name once ".bin" is added, so a missing id check
  // would read or delete it.
  std::ofstream(Dir().parent_path() / "secret.bin") << "keep";
  EXPECT_FALSE(cache_.Get("../secret").has_value());
  cache_.Remove("../secret");
  EXPECT_TRUE(fs::exists(Dir().parent_path() / "secret.bin"));
  auto put = cache_.Put("../secret", Bytes("x"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "unexpected lap id \"../secret\"");
}

TEST_F(CacheTest, PutGetRemoveAndThePruneOfUnusedLaps) {
  // The folder doesn't exist yet; Get reports no lap and the first Put creates it.
  EXPECT_FALSE(cache_.Get("L1").has_value());
  ASSERT_TRUE(cache_.Put("L1", Bytes("lap one")));
  EXPECT_EQ((fs::status(Dir()).permissions() & fs::perms::all), fs::perms(0755));
  EXPECT_EQ(cache_.Get("L1"), Bytes("lap one"));
  ASSERT_TRUE(cache_.Put("L2", Bytes("lap two")));
  std::ofstream(Dir() / "stray.txt") << "x";

  // 121 days is just past the 120 that an unused lap is kept.
  Age(Dir() / "L1.bin", 24h * 121);
  Age(Dir() / "L2.bin", 24h * 121);
  Age(Dir() / "stray.txt", 24h * 200);
  EXPECT_EQ(cache_.Get("L2"), Bytes("lap two"));  // used again: dated now
  // This Put runs the prune. L2 survives only because the Get above dated it anew, while stray.txt
  // goes because the prune looks at age and not at names.
  ASSERT_TRUE(cache_.Put("L3", Bytes("lap three")));
  EXPECT_FALSE(fs::exists(Dir() / "L1.bin"));
  EXPECT_FALSE(fs::exists(Dir() / "stray.txt"));
  EXPECT_TRUE(fs::exists(Dir() / "L2.bin"));
  EXPECT_TRUE(fs::exists(Dir() / "L3.bin"));
  for (const auto& e : fs::directory_iterator(Dir())) EXPECT_NE(e.path().extension(), ".tmp");

  cache_.Remove("L3");
  EXPECT_FALSE(cache_.Get("L3").has_value());
  // Passes as long as removing a lap that doesn't exist causes no failure.
  cache_.Remove("never-there");
}

}  // namespace
}  // namespace kivo::reference
