// The driven player's car as the desktop program's reader sees it in the
// plug-in's buffers, and the game's window on a private X server.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake-iracing/driver.h"
#include "pkg/rf2sdk/rf2sdk.h"
#include "testing/fake_lmu_process.h"
#include "win32/testing/xvfb.h"

namespace kivo::fakelmu {
namespace {

using namespace std::chrono_literals;
using testing::FakeLmu;
using testing::Field;

// The game's offsets of fields the program's reader leaves unnamed.
template <class T, class Record>
T At(const Record& record, std::size_t offset) {
  T value;
  // Copied bytewise, because the offset need not suit T's alignment. The caller must keep the
  // offset plus the size of T inside the record.
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof value);
  return value;
}
// Byte offsets into two different records: kLocalAccelX is for a telemetry vehicle, the others for
// a scoring vehicle. Used on the wrong one, they read an unrelated field without any error.
constexpr std::size_t kLocalAccelX = 208, kLastLapTime = 168, kBestLapTime = 144, kLastSector1 = 152,
                      kLastSector2 = 160, kPlace = 199, kScoringLapStart = 256;

class FakeLmuDriveTest : public ::testing::Test {
 protected:
  // Cleared before as well as after, so that names left by a run that died can't be opened in
  // place of the new game's buffers.
  void SetUp() override { testing::RemoveBufferNames(); }
  void TearDown() override { testing::RemoveBufferNames(); }
};

// One look at both buffers. They are read one after the other and may be a moment apart, which is
// why each half has its own lap number and lap start.
struct Sample {
  // Scoring.
  int total_laps;
  double lap_distance;
  bool in_pits;
  double last, best, last1, last2, scoring_lap_start;
  // Telemetry.
  int lap;
  double lap_start, speed, rpm, throttle, brake, lateral;
  int gear;
};

bool OpenWithin(rf2sdk::Rf2Sdk& sdk) {
  // Retries for about 30 s, since the game's process needs time to create its buffers.
  for (int i = 0; i < 3000; ++i) {
    if (sdk.Open()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(FakeLmuDriveTest, DrivenLapsAreConsistentInEveryChannel) {
  auto track = fakeiracing::Track::Load(LMU_TRACK_LAYOUT);
  ASSERT_TRUE(track) << track.error().message();
  const fakeiracing::DriveOptions options;  // the stand-in's defaults
  const double length = track->length();
  // The same track and options in a driver of the test's own give the yardstick for the lap times
  // below.
  const double ideal = fakeiracing::Driver(*track, options, 0).BestPossibleLap();
  const int vehicles = 8;

  // Fixed seeds, so the traffic and the driver's pace are asked to be the same on each run.
  FakeLmu game({"--drive-track", LMU_TRACK_LAYOUT, "--vehicles", std::to_string(vehicles), "--seed", "5",
                "--drive-seed", "9", "--speed", "16"});
  ASSERT_TRUE(game.started());
  const std::string ready = game.Expect("ready");
  ASSERT_FALSE(ready.empty());
  // The id the game prints is what finds the player's car in the telemetry and checks the one
  // found in the scoring.
  const int player = static_cast<int>(Field(ready, "player"));
  rf2sdk::Rf2Sdk sdk;
  ASSERT_TRUE(OpenWithin(sdk));

  std::vector<Sample> samples;
  const auto deadline = std::chrono::steady_clock::now() + 200s;
  // Runs until four laps are complete or the time is up. The empty check comes first because
  // back() needs an element.
  while ((samples.empty() || samples.back().total_laps < 4) && std::chrono::steady_clock::now() < deadline) {
    auto scoring = sdk.WaitForScoringUpdate(250ms);
    auto telemetry = sdk.GetTelemetryData();
    if (!scoring || !telemetry) continue;
    const rf2sdk::Scoring& s = *scoring->Data;
    if (s.ScoringInfo.NumVehicles == 0 || telemetry->Data->NumVehicles == 0) continue;  // none published yet
    ASSERT_EQ(s.ScoringInfo.NumVehicles, vehicles);
    // This LapDist is the length of the track; the LapDistance of a vehicle, used below, is where
    // it is on the lap.
    EXPECT_DOUBLE_EQ(double{s.ScoringInfo.LapDist}, length);
    // Eight different whole numbers with 1 the lowest and 8 the highest can only be the places 1
    // to 8, each taken once.
    std::set<int> places;
    for (int i = 0; i < vehicles; ++i) places.insert(At<std::uint8_t>(s.VehicleScoring[i], kPlace));
    EXPECT_EQ(places.size(), static_cast<std::size_t>(vehicles));
    EXPECT_EQ(*places.begin(), 1);
    EXPECT_EQ(*places.rbegin(), vehicles);
    auto me = rf2sdk::Player(s);
    ASSERT_TRUE(me);
    ASSERT_EQ(me->Id, player);
    auto car = rf2sdk::Vehicle(*telemetry->Data, player);
    ASSERT_TRUE(car);
    const rf2sdk::Vec3 v = car->LocalVelocity;
    samples.push_back({me->TotalLaps, me->LapDistance, me->InPits != 0, At<double>(*me, kLastLapTime),
                       At<double>(*me, kBestLapTime), At<double>(*me, kLastSector1), At<double>(*me, kLastSector2),
                       At<double>(*me, kScoringLapStart), car->LapNumber, car->LapStartEt,
                       std::sqrt(v.X * v.X + v.Y * v.Y + v.Z * v.Z), car->EngineRpm, car->RawThrottle, car->RawBrake,
                       At<double>(*car, kLocalAccelX), car->Gear});
  }
  ASSERT_FALSE(samples.empty());
  // Running out of time ends the loop above quietly, so this is where too few laps show up.
  ASSERT_GE(samples.back().total_laps, 4) << "four laps within the time";

  // The laps the game reports: the out-lap from the pit box, then three at racing speed.
  std::map<int, std::pair<double, double>> laps;  // number: start, time
  for (int n = 0; n < 4; ++n) {
    // The space after the number keeps n=1 from matching a line for n=10.
    const std::string line = game.Expect("lap n=" + std::to_string(n) + " ");
    ASSERT_FALSE(line.empty()) << n;
    laps[n] = {Field(line, "start"), Field(line, "time")};
  }
  // Each lap has to start at the moment the one before it ended.
  for (int n = 0; n < 3; ++n) EXPECT_NEAR(laps[n].first + laps[n].second, laps[n + 1].first, 1e-5);
  std::set<long> distinct;
  // Lap 0 is left out because it starts from the pit box.
  for (int n = 1; n < 4; ++n) {
    const double time = laps[n].second;
    // For an ideal lap of 100 s, a pace of 1.02 and a spread of 0.01, times from 101.95 to 103.12
    // s would pass.
    EXPECT_GE(time, ideal * options.pace - 0.05) << n;
    EXPECT_LE(time, ideal * options.pace * (1 + options.pace_spread) + 0.1) << n;
    // Rounded to milliseconds, so that tiny floating-point differences don't count as different
    // laps.
    distinct.insert(std::lround(time * 1000));
  }
  EXPECT_GT(distinct.size(), 1u) << "each lap's pace differs a little";
  EXPECT_GT(laps[0].second, laps[1].second) << "the out-lap is slower";

  bool pits_seen = false, full_throttle = false, braking = false;
  // The huge start value for the slowest speed gives way to the first sample compared with it.
  double top = 0, slowest = 1e9, cornering = 0;
  for (const Sample& s : samples) {
    SCOPED_TRACE(::testing::Message() << "lap " << s.total_laps << " at " << s.lap_distance << " m");
    EXPECT_TRUE(s.lap_distance >= 0 && s.lap_distance <= length);
    // Only laps 0 to 3 were read from the game's output; samples from a later lap have no start to
    // compare with.
    if (laps.contains(s.total_laps)) {
      EXPECT_NEAR(s.scoring_lap_start, laps[s.total_laps].first, 1e-5);
    }
    // Looked up by the telemetry's own lap number, which may differ from the scoring's around the
    // line.
    if (laps.contains(s.lap)) {
      EXPECT_NEAR(s.lap_start, laps[s.lap].first, 1e-5);
    }
    // The car leaves its box once; after that it is never on pit road.
    if (s.in_pits) {
      // One metre of slack is allowed past the pit exit.
      EXPECT_TRUE(s.total_laps == 0 && s.lap_distance < options.pit_exit * length + 1);
    }
    pits_seen |= s.in_pits;
    // Until a timed lap is done there is no lap time; then the last lap's and the best one.
    if (s.total_laps <= 1) {
      EXPECT_EQ(s.last, -1);
    } else if (s.total_laps <= 4) {
      // With three laps done, the last time is that of lap 2 and the best is the lower of laps 1
      // and 2.
      EXPECT_NEAR(s.last, laps[s.total_laps - 1].second, 1e-5);
      double best = 1e9;
      for (int n = 1; n < s.total_laps; ++n) best = std::min(best, laps[n].second);
      EXPECT_NEAR(s.best, best, 1e-5);
      // The second sector time runs from the start of the lap and so includes the first; both are
      // shorter than the whole lap.
      EXPECT_TRUE(0 < s.last1 && s.last1 < s.last2 && s.last2 < s.last) << s.last1 << " " << s.last2;
    }
    // Gear from the gear table at the car's speed, revs from the gear.
    int gear = static_cast<int>(options.car.gear_top.size());
    for (std::size_t g = 0; g < options.car.gear_top.size(); ++g) {
      // Picks the lowest gear whose revs at this speed don't pass the shift point. With a redline
      // of 8000, a shift at 7600 and gear tops of 20 and 30, a speed of 20 gives 8000 in first and
      // 5333 in second, so second is expected.
      if (options.car.redline_rpm * s.speed / options.car.gear_top[g] <= options.car.shift_rpm) {
        gear = static_cast<int>(g) + 1;
        break;
      }
    }
    EXPECT_EQ(s.gear, gear) << s.speed;
    const double rpm = options.car.redline_rpm * s.speed / options.car.gear_top[static_cast<std::size_t>(gear - 1)];
    // At low speed the revs stay at idle instead of following the wheels down to zero.
    EXPECT_NEAR(s.rpm, std::max(options.car.idle_rpm, rpm), 1e-6);
    EXPECT_TRUE(s.throttle >= 0 && s.throttle <= 1 && s.brake >= 0 && s.brake <= 1);
    EXPECT_FALSE(s.throttle > 0 && s.brake > 0) << "one pedal at a time";
    EXPECT_LE(std::abs(s.lateral), options.car.lateral_grip + 0.5) << "within the car's grip";
    // The extremes leave out lap 0, where the slow start from the pits would set the lowest speed.
    if (s.lap >= 1) {
      top = std::max(top, s.speed);
      slowest = std::min(slowest, s.speed);
      full_throttle |= s.throttle == 1;
      braking |= s.brake > 0.3;
      cornering = std::max(cornering, std::abs(s.lateral));
    }
  }
  // These checks cover the whole run: without them a car that never braked or cornered could pass
  // the checks on single samples.
  EXPECT_TRUE(pits_seen) << "the car starts in its pit box";
  EXPECT_GT(top, 70);
  EXPECT_GT(slowest, 10);
  EXPECT_LT(slowest, 40) << "the slow corners";
  EXPECT_TRUE(full_throttle && braking);
  EXPECT_GT(cornering, 15);
  EXPECT_EQ(game.Quit(), 0);
}

// The top-level window of that id: its title, the process it names, its geometry.
struct Seen {
  std::string title;
  long pid = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Seen> Look(unsigned long id) {
  // A null name takes the display from DISPLAY, so the test's X server must be the one set there.
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  std::optional<Seen> seen;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) != 0) {
    for (unsigned i = 0; i < n; ++i) {
      // The id is looked for among the root's children before anything is asked about it. Asking
      // about a window that is gone would raise an X error, and Xlib's default handler for that
      // ends the process.
      if (children[i] != id) continue;
      Seen s;
      XTextProperty name{};
      if (XGetWMName(d, id, &name) != 0 && name.value != nullptr) {
        // The length comes from nitems, and the buffer belongs to the caller, who frees it with
        // XFree.
        s.title.assign(reinterpret_cast<const char*>(name.value), name.nitems);
        XFree(name.value);
      }
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, id, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                             &items, &after, &data) == Success &&
          data != nullptr) {
        // Xlib hands back 32-bit property items as longs, even where a long has 64 bits.
        if (items == 1) s.pid = *reinterpret_cast<long*>(data);
        XFree(data);
      }
      XWindowAttributes a{};
      XGetWindowAttributes(d, id, &a);
      s.x = a.x, s.y = a.y, s.width = a.width, s.height = a.height;
      // A window that exists but isn't shown on the screen counts as not seen.
      if (a.map_state == IsViewable) seen = s;
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(d);
  return seen;
}

TEST_F(FakeLmuDriveTest, TheGameWindowOpensUnderItsTitle) {
  // The first two cases give no geometry and expect the window to fill the screen. The last asks
  // for 1600x900 on a 1280x800 screen and expects that size to be kept.
  const struct {
    int screen_width, screen_height;
    std::vector<std::string> args;
    std::string title;
    int x, y, width, height;
  } cases[] = {
      {1920, 1080, {}, "Le Mans Ultimate", 0, 0, 1920, 1080},  // full screen at the origin
      {1280, 800, {}, "Le Mans Ultimate", 0, 0, 1280, 800},    // a smaller screen's size
      {1920, 1080, {"--window-geometry", "960x540+40+30"}, "Le Mans Ultimate", 40, 30, 960, 540},
      {1280, 800, {"--window-geometry", "1600x900+0+0", "--window-title", "Other"}, "Other", 0, 0, 1600, 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.screen_width << "x" << c.screen_height << " " << c.width << "x" << c.height);
    // Each case gets a fresh X server, because the screen size is given when it starts.
    win32::testing::Xvfb screen;
    std::string error;
    ASSERT_TRUE(screen.Start(error, c.screen_width, c.screen_height)) << error;
    std::vector<std::string> args{"--window", "--vehicles", "4"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    FakeLmu game(args);
    ASSERT_TRUE(game.started());
    // The window line is awaited before "ready", the order in which the test expects the game to
    // print them.
    const std::string opened = game.Expect("window id=");
    ASSERT_FALSE(opened.empty());
    // The id is printed in hexadecimal after the equals sign; base 16 also accepts a leading 0x.
    const unsigned long id = std::stoul(opened.substr(opened.find('=') + 1), nullptr, 16);
    ASSERT_FALSE(game.Expect("ready").empty());
    auto seen = Look(id);
    ASSERT_TRUE(seen) << "a mapped top-level window " << opened;
    EXPECT_EQ(seen->title, c.title);
    EXPECT_EQ(seen->pid, game.pid());
    EXPECT_EQ((std::array{seen->x, seen->y, seen->width, seen->height}), (std::array{c.x, c.y, c.width, c.height}));
    EXPECT_EQ(game.Quit(), 0);
    // The display is still running here, so an empty answer means the window is gone, not the
    // server.
    EXPECT_FALSE(Look(id)) << "the window goes with the game";
  }
}

// A geometry the X protocol cannot carry is a usage error, told before any
// display is opened, not a window of another size or a protocol error.
TEST_F(FakeLmuDriveTest, AWindowGeometryOutsideTheProtocolIsRefused) {
  // No display at all: a geometry let through must not reach one outside the test.
  struct NoDisplay {
    std::optional<std::string> outer;
    NoDisplay() {
      // Copied into a string before unsetenv, since the pointer from getenv need not outlive the
      // change.
      if (const char* d = std::getenv("DISPLAY")) outer = d;
      unsetenv("DISPLAY");
    }
    ~NoDisplay() {
      // Put back in the destructor, so it also happens when a failed ASSERT leaves the test early.
      if (outer) setenv("DISPLAY", outer->c_str(), 1);
    }
  } no_display;
  // Sizes and positions out of range, a number too long for 32 bits and a zero width, then
  // malformed texts: one offset missing, a trailing space, and no offsets at all.
  for (const char* geometry : {"65536x1080+0+0", "1920x40000+0+0", "1920x1080+32768+0", "1920x1080+0+-40000",
                               "99999999999x1080+0+0", "0x1080+0+0", "1920x1080+0", "1920x1080+0+0 ", "1920x1080"}) {
    SCOPED_TRACE(geometry);
    FakeLmu game({"--window", "--window-geometry", geometry});
    ASSERT_TRUE(game.started());
    EXPECT_TRUE(game.Expect("window id=", 5s).empty());
    // Exit status 2 tells the refusal from a normal end, which gives 0 in the other tests.
    EXPECT_EQ(game.Quit(), 2);
  }
}

}  // namespace
}  // namespace kivo::fakelmu
