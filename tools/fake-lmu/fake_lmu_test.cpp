// The plug-in file inside the stand-in game, read by the desktop program's
// reader in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/rf2sdk/rf2sdk.h"
#include "testing/fake_lmu_process.h"

namespace kivo::fakelmu {
namespace {

using namespace std::chrono_literals;
using testing::FakeLmu;

class FakeLmuTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::RemoveBufferNames(); }
  void TearDown() override { testing::RemoveBufferNames(); }
};

// Opens the reader once the game has published its buffers, within 30 s.
bool OpenWithin(rf2sdk::Rf2Sdk& sdk) {
  for (int i = 0; i < 3000; ++i) {
    if (sdk.Open()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The next telemetry frame that holds vehicles, within 30 s. A wake-up can
// find a frame already read (published between the last wake-up and its
// read), so each version counts once, as the program's reader counts it.
std::optional<rf2sdk::Update<rf2sdk::Telemetry>> NextFrame(rf2sdk::Rf2Sdk& sdk) {
  static std::optional<std::uint32_t> last_version;
  for (int i = 0; i < 120; ++i) {
    auto update = sdk.WaitForTelemetryUpdate(250ms);
    if (!update || update->Data->NumVehicles == 0) continue;
    if (last_version == update->Header.VersionUpdateBegin) continue;
    last_version = update->Header.VersionUpdateBegin;
    return *update;
  }
  return std::nullopt;
}

class Vehicles : public FakeLmuTest, public ::testing::WithParamInterface<int> {};

TEST_P(Vehicles, EveryFrameHoldsEveryVehicleOfTheScoring) {
  const int n = GetParam();
  FakeLmu game({"--vehicles", std::to_string(n), "--seed", "7"});
  ASSERT_TRUE(game.started());
  const std::string ready = game.Expect("ready");
  ASSERT_FALSE(ready.empty());
  const int player = static_cast<int>(testing::Field(ready, "player"));

  rf2sdk::Rf2Sdk sdk;
  ASSERT_TRUE(OpenWithin(sdk));
  double last_time = -1;
  for (int frame = 0; frame < 20; ++frame) {
    auto telemetry = NextFrame(sdk);
    ASSERT_TRUE(telemetry);
    const rf2sdk::Telemetry& t = *telemetry->Data;
    EXPECT_EQ(telemetry->Header.VersionUpdateBegin, telemetry->Header.VersionUpdateEnd);
    EXPECT_EQ(t.NumVehicles, n);
    EXPECT_EQ(telemetry->Header.BytesUpdatedHint, 8 + 1888 * n);
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(double{t.VehicleTelemetry[i].ElapsedTime}, double{t.VehicleTelemetry[0].ElapsedTime});
    EXPECT_GT(double{t.VehicleTelemetry[0].ElapsedTime}, last_time);
    last_time = t.VehicleTelemetry[0].ElapsedTime;
  }
  auto scoring = sdk.GetScoringData();
  ASSERT_TRUE(scoring);
  EXPECT_EQ(scoring->Header.BytesUpdatedHint, 552 + 584 * n);
  EXPECT_EQ(scoring->Data->ScoringInfo.NumVehicles, n);
  EXPECT_EQ(rf2sdk::CString(scoring->Data->ScoringInfo.TrackName), "Kivo Test Ring");
  EXPECT_DOUBLE_EQ(double{scoring->Data->ScoringInfo.LapDist}, 500);
  auto me = rf2sdk::Player(*scoring->Data);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Id, player);
  EXPECT_EQ(rf2sdk::CString(me->VehicleName), "Kivo GT3 #" + std::to_string(player + 10));
  EXPECT_EQ(game.Quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Counts, Vehicles, ::testing::Values(20, 128));

TEST_F(FakeLmuTest, SessionChangeStartsTheLapsAndTimesAgain) {
  FakeLmu game({"--vehicles", "20", "--session", "1", "--speed", "4"});
  ASSERT_FALSE(game.Expect("ready").empty());
  rf2sdk::Rf2Sdk sdk;
  ASSERT_TRUE(OpenWithin(sdk));
  auto before = NextFrame(sdk);
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(game.Send("session 5"));
  ASSERT_FALSE(game.Expect("ok session 5").empty());
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    auto frame = NextFrame(sdk);
    auto scoring = sdk.GetScoringData();
    ASSERT_TRUE(frame && scoring);
    seen = scoring->Data->ScoringInfo.Session == 5 && frame->Data->VehicleTelemetry[0].ElapsedTime < 1.0;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(game.Quit(), 0);
}

// A Windows mapping lives while any handle is open: a reader that holds the
// buffers keeps them across a game restart, and the names go with the last user.
TEST_F(FakeLmuTest, ReaderHoldsTheBuffersAcrossAGameRestart) {
  rf2sdk::Rf2Sdk sdk;
  {
    FakeLmu game({"--vehicles", "20"});
    ASSERT_FALSE(game.Expect("ready").empty());
    ASSERT_TRUE(OpenWithin(sdk));
    ASSERT_TRUE(NextFrame(sdk));
    EXPECT_EQ(game.Quit(), 0);
  }
  EXPECT_TRUE(testing::BufferNamed("$kivoRf2MM_Telemetry$"));
  auto cleared = sdk.GetTelemetryData();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Data->NumVehicles, 0);  // shut down clears the frame
  {
    FakeLmu game({"--vehicles", "21"});
    ASSERT_FALSE(game.Expect("ready").empty());
    auto frame = NextFrame(sdk);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Data->NumVehicles, 21);
    sdk.Close();
    EXPECT_TRUE(testing::BufferNamed("$kivoRf2MM_Telemetry$"));  // the game still has them
    EXPECT_EQ(game.Quit(), 0);
  }
  EXPECT_FALSE(testing::BufferNamed("$kivoRf2MM_Telemetry$"));
  EXPECT_FALSE(testing::BufferNamed("$kivoRf2MM_Scoring$"));
}

TEST_F(FakeLmuTest, GameGoneBeforeTheReaderLeavesNothingToOpen) {
  {
    FakeLmu game({"--vehicles", "20"});
    ASSERT_FALSE(game.Expect("ready").empty());
    EXPECT_TRUE(testing::BufferNamed("$kivoRf2MM_Scoring$"));
    EXPECT_EQ(game.Quit(), 0);
  }
  rf2sdk::Rf2Sdk sdk;
  EXPECT_FALSE(sdk.Open());
  EXPECT_FALSE(testing::BufferNamed("$kivoRf2MM_Telemetry$"));  // the reader created nothing
}

}  // namespace
}  // namespace kivo::fakelmu
