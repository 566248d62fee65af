// The real DLL in the Windows stand-in game under wine64, read from outside
// Wine by the desktop program's own reader: the mappings reach it as files
// in /dev/shm (private to the user), the events do not, and the reader's
// timed wait polls instead. Frames, laps and the session arrive.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/testing/child_process.h"
#include "pkg/rf2sdk/rf2sdk.h"
#include "pkg/shm/names.h"
#include "pkg/shm/testing/other_user.h"
#include "tools/fake-lmu/testing/fake_lmu_process.h"

namespace kivo::rf2sdk {
namespace {

using namespace std::chrono_literals;

constexpr const char* kScratch = RF2_WINE_SCRATCH;

// Where a buffer's file is in /dev/shm under this run's names.
std::string ShmFile(std::string_view name) { return "/dev/shm" + kivo::shm::PosixName(name).value(); }

// The stand-in game's wrapper script in a process group of its own, ended
// with its prefix's wineserver on every path.
class WineGame {
 public:
  explicit WineGame(int seconds)
      : child_({RF2_WINE_RUN, RF2_WINE64, kScratch, RF2_PLUGIN_DLL, RF2_WINE_BIN, "serve", std::to_string(seconds)}, {},
               {.own_group = true}) {}
  ~WineGame() {
    (void)child_.End(SIGKILL);  // its status tells nothing once killed
    const std::string wine64 = RF2_WINE64;
    kivo::base::testing::ChildProcess server({wine64.substr(0, wine64.rfind('/')) + "/wineserver", "-k"},
                                             {std::string("WINEPREFIX=") + kScratch + "/prefix"},
                                             {.stderr_to_stdout = true});
    (void)server.Wait(60s);  // a server already gone is what we want; one that hangs is ended
  }
  WineGame(const WineGame&) = delete;
  WineGame& operator=(const WineGame&) = delete;

  bool started() const { return child_.started(); }
  // The exit status once the game has ended within `limit`; -1 otherwise.
  int Wait(std::chrono::seconds limit) {
    auto status = child_.Wait(limit);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128;
  }

 private:
  kivo::base::testing::ChildProcess child_;
};

void ExpectPrivateFile(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
  EXPECT_EQ(st.st_uid, getuid()) << path;
  EXPECT_EQ(st.st_mode & 0022, 0u) << path << " is writable by others: " << std::oct << (st.st_mode & 0777);
}

TEST(Rf2UnderWine, NativeReaderFollowsTheStandInGame) {
  fakelmu::testing::RemoveBufferNames();
  WineGame game(25);
  ASSERT_TRUE(game.started());
  Rf2Sdk sdk;
  // The first start of a Wine prefix takes a while on a loaded machine.
  const auto until = std::chrono::steady_clock::now() + 240s;
  while (!sdk.Open()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the buffers never appeared in /dev/shm";
    std::this_thread::sleep_for(100ms);
  }
  ExpectPrivateFile(ShmFile("$kivoRf2MM_Telemetry$"));
  ExpectPrivateFile(ShmFile("$kivoRf2MM_Scoring$"));
  // The reader lets go while the game runs (the program's services stop):
  // the game's files stay, and the reader finds them again.
  sdk.Close();
  struct stat kept {};
  EXPECT_EQ(lstat(ShmFile("$kivoRf2MM_Telemetry$").c_str(), &kept), 0) << "the reader removed the game's live file";
  EXPECT_EQ(lstat(ShmFile("$kivoRf2MM_Scoring$").c_str(), &kept), 0) << "the reader removed the game's live file";
  ASSERT_TRUE(sdk.Open());

  int frames = 0;
  double last_time = -1;
  std::int32_t max_lap = -1;
  std::int16_t max_total_laps = -1;
  bool scoring_seen = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while ((max_lap < 1 || max_total_laps < 1) && std::chrono::steady_clock::now() < deadline) {
    auto frame = sdk.WaitForTelemetryUpdate(500ms);
    if (frame) {
      ASSERT_EQ(frame->Data->NumVehicles, 3);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(frame->Data->VehicleTelemetry[i].Id, i);
      const double t = frame->Data->VehicleTelemetry[0].ElapsedTime;
      EXPECT_GT(t, last_time);
      last_time = t;
      max_lap = std::max(max_lap, frame->Data->VehicleTelemetry[0].LapNumber);
      ++frames;
    }
    auto scoring = sdk.GetScoringData();
    if (scoring && scoring->Data->ScoringInfo.NumVehicles == 3) {
      scoring_seen = true;
      EXPECT_EQ(CString(scoring->Data->ScoringInfo.TrackName), "Kivo_Ring");
      EXPECT_EQ(scoring->Data->ScoringInfo.Session, 10);
      auto player = Player(*scoring->Data);
      ASSERT_TRUE(player);
      EXPECT_EQ(CString(player->VehicleName), "Kivo GT3 #1");
      max_total_laps = std::max(max_total_laps, player->TotalLaps);
    }
  }
  EXPECT_GT(frames, 100);
  EXPECT_TRUE(scoring_seen);
  EXPECT_GE(max_lap, 1) << "no lap completed in the telemetry";
  EXPECT_GE(max_total_laps, 1) << "no lap completed in the scoring";
  sdk.Close();
  EXPECT_EQ(game.Wait(180s), 0);
  // The game's shutdown takes its files away again.
  struct stat st {};
  EXPECT_NE(lstat(ShmFile("$kivoRf2MM_Telemetry$").c_str(), &st), 0);
  fakelmu::testing::RemoveBufferNames();
}

// A file left at the telemetry buffer's name before the game starts: one of
// ours (a game that crashed left it) is taken over and the game publishes
// through it; another user's is left as it is and the plug-in stays idle.
TEST(Rf2UnderWine, LeftFileIsTakenOverOnlyWhenOurs) {
  struct Case {
    const char* name;
    bool ours;
  };
  for (const Case& c : {Case{"left by our crashed game", true}, Case{"another user's", false}}) {
    SCOPED_TRACE(c.name);
    fakelmu::testing::RemoveBufferNames();
    const std::string left = ShmFile("$kivoRf2MM_Telemetry$");
    if (c.ours) {
      const int fd = open(left.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0640);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, "stale", 5), 5);
      close(fd);
    } else {
      ASSERT_TRUE(kivo::shm::testing::PlantAsOtherUser({{left, 5}}));
    }
    bool published = false;
    {
      WineGame game(4);
      ASSERT_TRUE(game.started());
      Rf2Sdk sdk;
      const auto until = std::chrono::steady_clock::now() + 240s;
      int exit_code = -1;
      // Read only once the game has made its second buffer, after the
      // first: a reader closing the left file last would remove it itself.
      struct stat scoring {};
      while (!published && exit_code == -1 && std::chrono::steady_clock::now() < until) {
        if (lstat(ShmFile("$kivoRf2MM_Scoring$").c_str(), &scoring) == 0 && sdk.Open()) {
          auto frame = sdk.WaitForTelemetryUpdate(500ms);
          published = frame && frame->Data->NumVehicles == 3;
          sdk.Close();
        }
        exit_code = game.Wait(std::chrono::seconds(0));
        std::this_thread::sleep_for(20ms);
      }
      if (exit_code == -1) exit_code = game.Wait(240s);
      EXPECT_EQ(exit_code, 0);
    }
    EXPECT_EQ(published, c.ours);
    struct stat st {};
    if (c.ours) {
      EXPECT_NE(lstat(left.c_str(), &st), 0) << "the game's end leaves the file it took over";
    } else {
      ASSERT_EQ(lstat(left.c_str(), &st), 0) << "another user's file was removed";
      EXPECT_EQ(st.st_uid, kivo::shm::testing::OtherUid());
      EXPECT_EQ(st.st_size, 5) << "another user's file was written";
      EXPECT_NE(lstat(ShmFile("$kivoRf2MM_Scoring$").c_str(), &st), 0) << "the idle plug-in left a buffer";
    }
    unlink(left.c_str());
    fakelmu::testing::RemoveBufferNames();
  }
}

// A link planted under a buffer's name (in /dev/shm anyone can) is neither
// followed nor removed: that buffer is not created and the plug-in stays
// idle for the run, the link's target untouched.
TEST(Rf2UnderWine, PlantedLinkIsNeverFollowed) {
  fakelmu::testing::RemoveBufferNames();
  const std::string victim = std::string(kScratch) + ".victim";
  {
    std::FILE* f = std::fopen(victim.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("untouched", f);
    std::fclose(f);
  }
  const std::string link = ShmFile("$kivoRf2MM_Scoring$");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  {
    WineGame game(2);
    ASSERT_TRUE(game.started());
    EXPECT_EQ(game.Wait(300s), 0);
  }
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the planted link was replaced";
  ASSERT_EQ(stat(victim.c_str(), &st), 0) << "the link's target was removed";
  EXPECT_EQ(st.st_size, 9) << "the link's target was written";
  EXPECT_NE(lstat(ShmFile("$kivoRf2MM_Telemetry$").c_str(), &st), 0) << "the telemetry file outlived the game";
  unlink(link.c_str());
  unlink(victim.c_str());
  fakelmu::testing::RemoveBufferNames();
}

}  // namespace
}  // namespace kivo::rf2sdk
