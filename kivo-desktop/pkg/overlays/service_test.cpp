/*
 * Drives the overlay service through its public operations and checks it by its state, its log,
 * overlays.json and the record a test host leaves of its start and its messages. Fixture sets the
 * host's environment first, then makes and starts a service; a test usually turns overlays on and
 * enters edit mode, which gives the service a reason to run a host. Two kinds of time run side by
 * side: Eventually waits in real time for the child process, while restart and placement delays
 * pass only when a test advances the fake clock. The environment belongs to the whole process, so
 * fixtures have to follow one another, not overlap.
 */
#include "pkg/overlays/service.h"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/games/testing/fake_game.h"
#include "pkg/overlays/testing/pages.h"
#include "win32/testing/xvfb.h"

namespace kivo::overlays {
namespace {

using namespace std::chrono_literals;

// Polls in real time for something a child process does; fails after 30 s.
template <class F>
bool Eventually(F f) {
  // 1500 tries of 20 ms make the 30 s. f runs on the calling thread and may have effects, such as
  // advancing the fake clock on each try.
  for (int i = 0; i < 1500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A running service with what it depends on. The service is declared last so that it is destroyed
// first, while the clock, the game and the folders it uses still exist.
struct Fixture {
  base::testing::ScratchDir pages, cache;
  std::shared_ptr<live::Hub> hub = live::NewHub();
  std::shared_ptr<base::CapturingLogger> logger = std::make_shared<base::CapturingLogger>();
  base::FakeClock clock;
  std::shared_ptr<games::testing::FakeGame> game =
      std::make_shared<games::testing::FakeGame>("iracing", "iRacing.com Simulator");
  std::unique_ptr<Service> service;

  explicit Fixture(const std::string& host, const std::string& mode = "", HostLimits limits = {}, bool dev = false) {
    // The pages have to be there before the service is made: one that finds no widgets becomes
    // unavailable and starts no host.
    testing::WritePages(pages.path());
    ::setenv("KIVO_OVERLAY_HOST", host.c_str(), 1);
    ::setenv("KIVO_STANDIN_MODE", mode.c_str(), 1);
    ::setenv("KIVO_STANDIN_RECORD", (cache.path() / "record.jsonl").c_str(), 1);
    Options options;
    options.Hub = hub;
    options.Logger = logger;
    options.WebFiles = base::NewFolderTree(pages.path());
    options.CacheDir = options.LogDir = cache.path();
    // Knows one sim only; any other id gives an error, which the session test uses for a sim
    // without a game. The lambda holds this, so the fixture must stay where it was built.
    options.Game = [this](std::string_view sim) -> Result<std::shared_ptr<games::Game>> {
      if (sim != game->GetId()) return Fail("Game '" + std::string(sim) + "' not found");
      return game;
    };
    options.Clock = &clock;
    options.HostLimits = limits;
    options.Dev = dev;
    auto made = Service::New(std::move(options));
    EXPECT_TRUE(made);
    service = std::move(*made);
    service->Start();
  }
  // Also runs when a failed ASSERT leaves a test early, so no host outlives its test. Tests that
  // have stopped the service already are fine, because a second Stop does nothing.
  ~Fixture() { service->Stop(); }
  std::string Status() { return service->GetState().value().Status; }
};

// The real host draws with the system's browser engine: on a private display,
// with the suppressions for what that uninstrumented engine does.
void HostEnvironment() {
  const std::string supp = KIVO_SOURCE_DIR "/overlay-host/testing/";
  // Adds to the sanitizer options already set instead of replacing them. They are separated by
  // colons, so "a=1" becomes "a=1:suppressions=..."; an unset or empty variable gets just the new
  // part.
  auto append = [](const char* name, const std::string& more) {
    const char* had = std::getenv(name);
    ::setenv(name, (had && *had ? std::string(had) + ":" + more : more).c_str(), 1);
  };
  append("UBSAN_OPTIONS", "suppressions=" + supp + "ubsan.supp");
  append("LSAN_OPTIONS", "suppressions=" + supp + "lsan.supp");
  ::unsetenv("WAYLAND_DISPLAY");
}

// The display and the environment have to be ready before the fixture, because the host process
// inherits them when the service starts it.
TEST(Service, RealHostFollowsEditMode) {
  win32::testing::Xvfb display;
  std::string error;
  ASSERT_TRUE(display.Start(error)) << error;
  HostEnvironment();
  Fixture f(KIVO_HOST_BIN);
  ASSERT_TRUE(f.service->SetEnabled(true));
  // Overlays are on, but with neither a session nor edit mode there is nothing to show, so no host
  // runs yet.
  EXPECT_EQ(f.Status(), "waiting");
  ASSERT_TRUE(f.service->SetEditMode(true));
  EXPECT_TRUE(Eventually([&] { return f.Status() == "running"; })) << f.Status();
  EXPECT_TRUE(f.logger->Has("Overlay host started"));
  ASSERT_TRUE(f.service->SetEditMode(false));
  // No polling here: SetEditMode returns only after the run task has handled it, and by then the
  // host has been stopped.
  EXPECT_EQ(f.Status(), "waiting");
  EXPECT_TRUE(f.logger->Has("Overlay host stopped"));
  // An exit the service asked for must not count as a crash, or it would bring on a restart.
  EXPECT_FALSE(f.logger->Has("Overlay host crashed"));
}

// Missing pages are no reason for New to fail: the service runs, reports the problem in its state
// and still saves what the user changes.
TEST(Service, WithoutPagesKeepsRunningUnavailableAndSavesSettings) {
  base::testing::ScratchDir empty, cache;
  auto logger = std::make_shared<base::CapturingLogger>();
  Options options;
  options.Hub = live::NewHub();
  options.Logger = logger;
  options.WebFiles = base::NewFolderTree(empty.path());
  options.CacheDir = options.LogDir = cache.path();
  auto service = Service::New(std::move(options));
  ASSERT_TRUE(service) << service.error().message();
  (*service)->Start();
  ASSERT_TRUE((*service)->SetEnabled(true));
  auto state = (*service)->GetState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Status, "unavailable");
  EXPECT_EQ(state->Problem, "no overlay widgets were found (build overlays/web)");
  EXPECT_TRUE(logger->Has("Overlays unavailable"));
  (*service)->Stop();
  EXPECT_NE(testing::ReadText(cache.path() / "overlays.json").find("\"enabled\": true"), std::string::npos);
}

// A host that exits with a failure, or that its toolkit ends by a signal
// (WebKitGTK's fatal errors end it by SIGTRAP), crashed: each is restarted
// later than the last, and the third within the window stops it, the problem
// saying how it ended.
TEST(Service, CrashesBackOffThenStop) {
  // Each pair is the test host's mode and the words the log and the state must use for that
  // ending.
  for (const auto& [mode, how] :
       {std::pair{"crash", "exit status 3"}, std::pair{"trap", "signal: trace/breakpoint trap"}}) {
    SCOPED_TRACE(mode);
    Fixture f(KIVO_STANDIN_HOST, mode);
    ASSERT_TRUE(f.service->SetEnabled(true));
    ASSERT_TRUE(f.service->SetEditMode(true));
    for (std::size_t n = 1; n <= 3; ++n) {
      // An exact count is safe to wait for: the next start hangs on the fake clock, so no further
      // crash can come before the test advances it.
      ASSERT_TRUE(Eventually([&] { return f.logger->Find("Overlay host crashed").size() == n; })) << n;
      auto crash = f.logger->Find("Overlay host crashed").back();
      EXPECT_EQ(*base::FindAttr(crash, "recentCrashes"), base::AttrValue(n));
      EXPECT_EQ(*base::FindAttr(crash, "error"), base::AttrValue(how));
      // The third crash gets no restart, so there is no timer to wait for.
      if (n == 3) break;
      EXPECT_EQ(f.Status(), "starting");
      // The restart timer must be set before the clock moves. If the clock moved first, the timer
      // would count from the later time and the steps below would fall short of it.
      ASSERT_TRUE(f.clock.WaitForTimers(1));
      // Stops 1 ms short of the delay, which is 1 s after the first crash and 2 s after the
      // second. The number of starts must still be n here, and the last millisecond brings start n
      // + 1.
      f.clock.Advance(n == 1 ? 999ms : 1999ms);
      EXPECT_EQ(f.logger->Find("Overlay host started").size(), n);
      f.clock.Advance(1ms);
      ASSERT_TRUE(Eventually([&] { return f.logger->Find("Overlay host started").size() == n + 1; }));
    }
    auto state = f.service->GetState();
    EXPECT_EQ(state->Status, "unavailable");
    EXPECT_EQ(state->Problem, "the overlay host kept crashing (last: " + std::string(how) +
                                  "), so it was stopped. Turn overlays off and on to try again.");
    // Entering edit mode again does not lift the stop, so there are still 3 starts. Turning
    // overlays on does, even though they were never turned off.
    ASSERT_TRUE(f.service->SetEditMode(true));
    EXPECT_EQ(f.logger->Find("Overlay host started").size(), 3u);
    ASSERT_TRUE(f.service->SetEnabled(true));
    EXPECT_TRUE(Eventually([&] { return f.logger->Find("Overlay host started").size() == 4; }));
  }
}

// A host that reports a problem is stopped, and the state shows the problem
// until overlays are turned on again.
TEST(Service, AHostThatReportsAProblemIsStoppedAndTheStateShowsIt) {
  Fixture f(KIVO_STANDIN_HOST, "error");
  ASSERT_TRUE(f.service->SetEnabled(true));
  ASSERT_TRUE(f.service->SetEditMode(true));
  ASSERT_TRUE(Eventually([&] { return f.logger->Has("Overlay host stopped"); }));
  EXPECT_TRUE(f.logger->Has("Overlay host error"));
  auto state = f.service->GetState();
  EXPECT_EQ(state->Status, "unavailable");
  EXPECT_EQ(state->Problem, "The overlay page kept crashing, so it was stopped");
  // The service ended this host itself, so the exit is no crash and sets no restart going.
  EXPECT_FALSE(f.logger->Has("Overlay host crashed"));
  ASSERT_TRUE(f.service->SetEnabled(true));
  EXPECT_TRUE(Eventually([&] { return f.logger->Find("Overlay host started").size() == 2; }));
}

TEST(Service, PlacementIsSavedAndTheCommandLineIsTheHosts) {
  Fixture f(KIVO_STANDIN_HOST, "placement");
  ASSERT_TRUE(f.service->SetEnabled(true));
  ASSERT_TRUE(f.service->SetEditMode(true));
  ASSERT_TRUE(Eventually([&] {
    // The placement arrives at an unknown real moment, so every try moves the clock by a second;
    // whenever the timer gets set, a later try runs it out.
    f.clock.Advance(1s);  // the placement is saved once it settles
    return testing::ReadText(f.cache.path() / "overlays.json").find("\"anchor\": \"right\"") != std::string::npos;
  }));
  const std::string saved = testing::ReadText(f.cache.path() / "overlays.json");
  EXPECT_NE(saved.find("\"offsetY\": 12"), std::string::npos);
  EXPECT_EQ(saved.find("nobody"), std::string::npos);
  // Stopping first completes the record, so that the shutdown message checked at the end is in it.
  f.service->Stop();
  const std::string record = testing::ReadText(f.cache.path() / "record.jsonl");
  // The record holds one JSON value per line: first the host's arguments and open descriptors,
  // then the messages it read, in order.
  auto first_line = base::ParseJson(record.substr(0, record.find('\n')));
  ASSERT_TRUE(first_line);
  const std::string cache = f.cache.path().string();
  // The token never appears in the arguments, which every local user can read.
  ASSERT_EQ((*first_line)["argv"].size(), 4u);
  EXPECT_EQ(base::DumpJson((*first_line)["argv"]).find("token"), std::string::npos);
  std::smatch port;
  // Needs a named string, because the match results point into it.
  const std::string port_arg = (*first_line)["argv"][0];
  // The pattern refuses 0, so the host must be given the port the data server really got.
  ASSERT_TRUE(std::regex_match(port_arg, port, std::regex("--data-port=([1-9][0-9]*)")));
  EXPECT_TRUE((*first_line)["argv"][1].get<std::string>().starts_with("--web-root=" + cache + "/overlay-web/"));
  EXPECT_EQ((*first_line)["argv"][2], "--cache-dir=" + cache + "/overlay-cef");
  EXPECT_EQ((*first_line)["argv"][3], "--log-file=" + cache + "/overlay-host.log");
  // The service's own data server's token comes first on the pipe.
  const std::size_t second_start = record.find('\n') + 1;
  auto second_line = base::ParseJson(record.substr(second_start, record.find('\n', second_start) - second_start));
  ASSERT_TRUE(second_line);
  EXPECT_EQ((*second_line)["type"], "token");
  // 48 hex digits are 24 bytes, or 192 bits.
  EXPECT_TRUE(std::regex_match((*second_line)["token"].get<std::string>(), std::regex("[0-9a-f]{48}")));
  // Only the two pipe ends and the null device are inherited (3 is the listing itself).
  EXPECT_EQ((*first_line)["fds"], (nlohmann::json::array({0, 1, 2, 3})));
  EXPECT_NE(record.find("\"type\": \"config\""), std::string::npos);
  EXPECT_NE(record.find("\"type\": \"shutdown\""), std::string::npos);
}

// A widget that asks for a new size in a loop: its placements are saved once,
// a second after the last, or at quit when the flood never settles.
TEST(Service, AFloodOfPlacementsIsSavedOnceItSettlesOrAtQuit) {
  // The same flood ends in two ways: by settling, where the timer saves it, and by quitting, where
  // Stop has to.
  for (const bool quit : {false, true}) {
    Fixture f(KIVO_STANDIN_HOST, "flood");
    ASSERT_TRUE(f.service->SetEnabled(true));
    const std::filesystem::path file = f.cache.path() / "overlays.json";
    auto placed = [&] { return testing::ReadText(file).find("\"width\"") != std::string::npos; };
    ASSERT_TRUE(f.service->SetEditMode(true));
    // The host marks the flood's end, after its 200 placements, with an error.
    ASSERT_TRUE(Eventually([&] { return f.logger->Has("Overlay host error"); })) << quit;
    // The fake clock has not moved since the start, so a write by now could not have come from the
    // timer.
    EXPECT_FALSE(placed()) << quit << ": overlays.json was written during the flood";
    if (quit) {
      // The clock is left alone, so only Stop itself can write the placement that is still
      // waiting.
      f.service->Stop();
    } else {
      // One millisecond short of the full second nothing may be written; the next one completes
      // it.
      f.clock.Advance(999ms);
      EXPECT_FALSE(placed()) << "written before the placement settled";
      f.clock.Advance(1ms);
      ASSERT_TRUE(Eventually(placed));
      f.service->Stop();
    }
    const std::string saved = testing::ReadText(file);
    // Only the newest placement counts; the earlier ones are replaced while they wait.
    EXPECT_NE(saved.find("\"width\": 699"), std::string::npos) << quit << ": the last placement\n" << saved;
    EXPECT_NE(saved.find("\"anchor\": \"right\""), std::string::npos) << quit;
    EXPECT_TRUE(f.logger->Find("Could not save the overlays' settings").empty()) << quit;
  }
}

// The inspector has no authentication: only a development build whose
// developer asks for it starts its host with --devtools.
TEST(Service, TheHostOpensItsInspectorOnlyInADevelopmentBuildThatAsks) {
  struct Case {
    bool dev;
    const char* asked;  // KIVO_OVERLAY_DEVTOOLS, or unset
    bool devtools;
  };
  // Both conditions are needed, and "0" counts as not asking: of the five cases only a development
  // build with "1" gets the flag.
  for (const Case& c : {Case{false, nullptr, false}, Case{false, "1", false}, Case{true, nullptr, false},
                        Case{true, "0", false}, Case{true, "1", true}}) {
    SCOPED_TRACE(::testing::Message() << "dev " << c.dev << ", KIVO_OVERLAY_DEVTOOLS "
                                      << (c.asked ? c.asked : "unset"));
    if (c.asked)
      ::setenv("KIVO_OVERLAY_DEVTOOLS", c.asked, 1);
    else
      ::unsetenv("KIVO_OVERLAY_DEVTOOLS");
    {
      // The inner scope ends this service before the next case changes the environment.
      Fixture f(KIVO_STANDIN_HOST, "", {}, c.dev);
      ASSERT_TRUE(f.service->SetEnabled(true));
      ASSERT_TRUE(f.service->SetEditMode(true));
      ASSERT_TRUE(Eventually([&] { return f.Status() == "running"; }));
      f.service->Stop();
      const std::string record = testing::ReadText(f.cache.path() / "record.jsonl");
      auto first_line = base::ParseJson(record.substr(0, record.find('\n')));
      ASSERT_TRUE(first_line);
      const auto& argv = (*first_line)["argv"];
      // Counts the flag instead of just looking for it, so passing it twice fails as well.
      EXPECT_EQ(std::count(argv.begin(), argv.end(), "--devtools"), c.devtools ? 1 : 0) << base::DumpJson(argv);
    }
  }
  ::unsetenv("KIVO_OVERLAY_DEVTOOLS");
}

TEST(Service, HostThatStopsReadingIsKilledNotWaitedFor) {
  // The fake clock is never advanced in this test, so these limits run in real time; short ones
  // keep the test quick.
  Fixture f(KIVO_STANDIN_HOST, "stall", {.Write = 300ms, .Shutdown = 300ms});
  ASSERT_TRUE(f.service->SetEnabled(true));
  ASSERT_TRUE(f.service->SetEditMode(true));
  ASSERT_TRUE(Eventually([&] { return f.Status() == "running"; }));
  // Each config is a few KB: the pipe fills and a write runs into its limit.
  for (int i = 0; i < 400 && !f.logger->Has("Overlay host unreachable"); ++i) ASSERT_TRUE(f.service->SetEditMode(true));
  EXPECT_TRUE(f.logger->Has("Overlay host unreachable"));
  // A host killed for not reading goes down as a crash, not as a stop that was asked for.
  EXPECT_TRUE(Eventually([&] { return f.logger->Has("Overlay host crashed"); }));
}

// Covers the states around a run: created, stopped without a start, and started after a stop. A
// call that waited for the run task in any of these would hang the test.
TEST(Service, OperationsOutsideARunFailAtOnce) {
  auto hub = live::NewHub();
  Options options;
  options.Hub = hub;
  // Options is passed as a copy, so the refused attempt leaves it intact and the next one only has
  // to add the logger.
  EXPECT_EQ(Service::New(options).error().message(), "overlays: a hub and a logger are required");
  options.Logger = base::NullLogger();
  auto made = Service::New(options);
  ASSERT_TRUE(made);
  Service& s = **made;
  EXPECT_TRUE(Is(s.SetEnabled(true).error(), kNotRunning));
  s.Stop();
  s.Stop();
  // Stop is final even when the service never ran: a later Start does nothing, and operations go
  // on failing.
  s.Start();
  EXPECT_TRUE(Is(s.SetEnabled(true).error(), kNotRunning));
}

TEST(Service, OperationErrorsAndCoercion) {
  // Overlays are never turned on here, so settings are checked and saved without a host.
  Fixture f(KIVO_HOST_BIN);
  EXPECT_EQ(f.service->SetWidgetShown("nope", "live", true).error().message(), "no overlay \"nope\"");
  EXPECT_EQ(f.service->SetWidgetShown("pedal-trace", "pit", true).error().message(),
            "overlay \"pedal-trace\" has no mode \"pit\"");
  EXPECT_EQ(f.service->SetWidgetSetting("pedal-trace", "x", 1).error().message(),
            "overlay \"pedal-trace\" has no setting \"x\"");
  EXPECT_EQ(f.service->SetSharedSetting("x", 1).error().message(), "no shared overlay setting \"x\"");
  // A value that does not suit the setting is not refused: the call succeeds, and the number 2 is
  // read back below as "off".
  ASSERT_TRUE(f.service->SetWidgetSetting("pedal-trace", "lookAhead", 2));
  for (const char* part : {"showGearSpeed", "showBars", "showSteering"}) {
    ASSERT_TRUE(f.service->SetWidgetSetting("pedal-trace", part, false));
  }
  // The three parts above are off already, so this would hide the last one and leave an empty
  // overlay.
  EXPECT_EQ(f.service->SetWidgetSetting("pedal-trace", "showTraces", false).error().message(),
            "at least one of the overlay's parts has to stay on");
  auto state = f.service->GetState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Widgets[1].Values.at("lookAhead"), "off");
  ASSERT_TRUE(f.service->ResetWidget("pedal-trace"));
  // A reset removes the stored settings instead of writing the defaults out.
  EXPECT_EQ(testing::ReadText(f.cache.path() / "overlays.json").find("settings"), std::string::npos);
}

}  // namespace
}  // namespace kivo::overlays

namespace kivo::overlays {
namespace {

TEST(Service, SessionNamesTheSimsWindowThroughItsGame) {
  Fixture f(KIVO_STANDIN_HOST);
  // Reads the whole record again on each call and keeps the session messages in order, so back()
  // is the newest. A last line the host is still writing does not parse and is skipped until the
  // next call.
  auto sessions = [&] {
    std::vector<nlohmann::json> found;
    std::istringstream lines(testing::ReadText(f.cache.path() / "record.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      auto message = base::ParseJson(line);
      if (message && message->value("type", "") == "session") found.push_back(*message);
    }
    return found;
  };
  // Edit mode stays off: here the session alone is the reason to run the host.
  ASSERT_TRUE(f.service->SetEnabled(true));
  live::Session iracing;
  iracing.Sim = "iracing";
  f.hub->SetSession(iracing);
  ASSERT_TRUE(Eventually([&] { return !sessions().empty(); }));
  EXPECT_EQ(sessions().back()["windowTitle"], "iRacing.com Simulator");
  EXPECT_EQ(sessions().back()["active"], true);

  // A sim without a game still gets a session, with no window to follow.
  live::Session other;
  other.Sim = "unknown-sim";
  f.hub->SetSession(other);
  // The iracing message stays in the record, so this waits until the newest one has an empty
  // title.
  ASSERT_TRUE(Eventually([&] { return sessions().back()["windowTitle"] == ""; }));
  EXPECT_EQ(sessions().back()["active"], true);
}

}  // namespace
}  // namespace kivo::overlays
