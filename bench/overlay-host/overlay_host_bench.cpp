// Platform calls of a settled overlay host over fake time, and the cost of
// its periodic work, against the window-system model.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "d3d/software.h"
#include "gpu_device.h"
#include "overlay_manager.h"
#include "recording_stage.h"
#include "tracker.h"
#include "win32/model.h"

namespace kivo::overlay_host {
namespace {

using namespace win32;

class NullLink final : public Link {
 public:
  void Send(const nlohmann::json&) override {}
};

struct Desktop {
  explicit Desktop(int overlays, int otherWindows) {
    model::Reset();
    model::UseFakeClock(1000);
    for (int i = 0; i < otherWindows; ++i)
      model::CreateForeignWindow(
          {.processId = 9000u + static_cast<DWORD>(i), .title = u"window", .rect = {0, 0, 400, 300}});
    sim =
        model::CreateForeignWindow({.processId = 7000, .threadId = 7001, .title = u"Sim", .rect = {0, 0, 1920, 1080}});
    SetForegroundWindow(sim);
    manager = std::make_unique<OverlayManager>(link, "kivo-widget://stage/index.html", [] {
      return std::make_unique<RecordingStage>(std::make_shared<StageRecord>());
    });
    nlohmann::json widgets = nlohmann::json::array();
    for (int i = 0; i < overlays; ++i) {
      std::string id = "w";
      id += std::to_string(i);
      widgets.push_back({{"instance", id}, {"widget", id}, {"modes", {"live"}}, {"offsetY", 160 * i}});
    }
    manager->Handle({{"type", "config"}, {"widgets", widgets}});
    manager->Handle({{"type", "session"}, {"active", true}, {"mode", "live"}, {"windowTitle", "Sim"}});
  }
  ~Desktop() {
    manager.reset();
    ReleaseGpuDevice();
    model::Reset();
  }
  // One 250 ms tick with the windows' own timers.
  void Tick() {
    model::AdvanceClock(250);
    model::Pump();
    manager->Tick();
  }
  NullLink link;
  HWND sim = nullptr;
  std::unique_ptr<OverlayManager> manager;
};

// 60 s of fake time with 10 overlays over a still simulator window: the
// positioning counters are expected to stay at zero.
void BM_SettledMinute(benchmark::State& state) {
  Desktop desktop(10, static_cast<int>(state.range(0)));
  model::ResetStats();
  for (auto _ : state)
    for (int i = 0; i < 240; ++i) desktop.Tick();
  const model::Stats stats = model::GetStats();
  const double minutes = static_cast<double>(state.iterations());
  state.counters["setWindowPosPerMin"] = stats.setWindowPos / minutes;
  state.counters["deferWindowPosPerMin"] = stats.deferWindowPos / minutes;
  state.counters["setWindowLongPerMin"] = stats.setWindowLong / minutes;
  state.counters["showWindowPerMin"] = stats.showWindow / minutes;
}
BENCHMARK(BM_SettledMinute)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond);

// Searches per fake second while no simulator window exists (at most one).
void BM_TrackerSearchWhileNoSim(benchmark::State& state) {
  model::Reset();
  model::UseFakeClock(1000);
  for (int i = 0; i < state.range(0); ++i)
    model::CreateForeignWindow(
        {.processId = 9000u + static_cast<DWORD>(i), .title = u"some other program", .rect = {0, 0, 10, 10}});
  Tracker tracker;
  tracker.SetTitle(u"Sim");
  model::ResetStats();
  std::int64_t seconds = 0;
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      model::AdvanceClock(250);
      tracker.Poll();
    }
    ++seconds;
  }
  state.counters["searchesPerSecond"] =
      static_cast<double>(model::GetStats().findWindow) / static_cast<double>(seconds);
  model::Reset();
}
BENCHMARK(BM_TrackerSearchWhileNoSim)->Arg(0)->Arg(500);

// A tick that finds the stacking broken and restacks 10 overlays above a
// desktop of 500 windows.
void BM_Restack(benchmark::State& state) {
  Desktop desktop(10, 500);
  for (auto _ : state) {
    SetWindowPos(desktop.manager->windows().back()->hwnd(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    desktop.manager->Tick();
  }
}
BENCHMARK(BM_Restack);

}  // namespace
}  // namespace kivo::overlay_host

BENCHMARK_MAIN();
