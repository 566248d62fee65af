// What the Le Mans Ultimate paths cost: the reader's consistent copy of a
// telemetry update with 128 vehicles against a plain memcpy of the same
// buffer, the plug-in's write of one physics step of 128 vehicles (against
// a memcpy of the records it copies), and both consumers' work per snapshot.
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/games/rf2/lap_builder.h"
#include "pkg/games/rf2/live_service.h"
#include "pkg/games/rf2/testing/world.h"
#include "pkg/rf2sdk/rf2sdk.h"
#include "rf2_plugin.h"
#include "shared_buffer.h"
#include "tools/fake-lmu/simulator.h"
#include "tools/fake-lmu/testing/fake_lmu_process.h"

namespace {

using namespace kivo;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Removes the plug-in's names before and after, so a run leaves nothing behind.
struct Names {
  Names() { fakelmu::testing::RemoveBufferNames(); }
  ~Names() { fakelmu::testing::RemoveBufferNames(); }
};

void BM_ReaderCopyPerTelemetryUpdate(benchmark::State& state) {
  Names names;
  rf2plugin::SharedBuffer telemetry(rf2sdk::kTelemetryMapping, rf2sdk::kTelemetryEvent, sizeof(rf2sdk::Telemetry));
  rf2plugin::SharedBuffer scoring(rf2sdk::kScoringMapping, rf2sdk::kScoringEvent, sizeof(rf2sdk::Scoring));
  if (!telemetry.Create(false) || !scoring.Create(false)) return state.SkipWithError("cannot create the buffers");
  std::int32_t vehicles = 128;
  std::memcpy(telemetry.data() + 4, &vehicles, sizeof vehicles);
  rf2sdk::Rf2Sdk sdk;
  if (!sdk.Open()) return state.SkipWithError("cannot open the buffers");
  std::vector<std::uint8_t> copy(sizeof(rf2sdk::Telemetry));
  const auto* mapped = telemetry.data() - 8;
  double reader = 0, floor = 0;
  for (auto _ : state) {
    telemetry.BeginWrite();
    telemetry.EndWrite();
    auto start = Clock::now();
    auto update = sdk.GetTelemetryData();
    const double took = Seconds(start);
    reader += took;
    benchmark::DoNotOptimize(update);
    start = Clock::now();
    std::memcpy(copy.data(), mapped, copy.size());
    benchmark::ClobberMemory();
    floor += Seconds(start);
    state.SetIterationTime(took);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * copy.size()));
  state.counters["x_memcpy"] = reader / floor;
}
BENCHMARK(BM_ReaderCopyPerTelemetryUpdate)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One physics step of the scripted race: 128 telemetry records (and a scoring
// update every tenth step) through the plug-in into the buffers.
void BM_PluginWritePerStep(benchmark::State& state) {
  Names names;
  rf2plugin::RF2Plugin plugin;
  fakelmu::Script script;
  script.vehicles = 128;
  fakelmu::Simulator sim(script, plugin);
  sim.Start();
  std::vector<std::uint8_t> from(1888 * 128), to(1888 * 128);
  double writes = 0, floor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    sim.Step();
    const double took = Seconds(start);
    writes += took;
    start = Clock::now();
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::ClobberMemory();
    floor += Seconds(start);
    state.SetIterationTime(took);
  }
  sim.Stop();
  state.SetItemsProcessed(state.iterations() * 128);  // vehicle records/s
  state.counters["x_memcpy"] = writes / floor;
}
BENCHMARK(BM_PluginWritePerStep)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The lap builder's and the live service's tick for one snapshot, a scoring
// update every tenth and a lap of 3,000 samples (a minute) handed over.
void BM_ConsumersPerSnapshot(benchmark::State& state) {
  kivo::rf2::LapBuilder builder(kivo::rf2::LapBuilderOptions{
      .logger = nullptr, .get_lap_callbacks = nullptr, .lookup = nullptr, .clock = nullptr});
  // Start and Stop fail only when run twice.
  (void)builder.Start();
  auto hub = live::NewHub();
  kivo::rf2::LiveService live(hub, nullptr);
  (void)live.Start();
  kivo::rf2::testing::World w;
  std::int64_t n = 0;
  for (auto _ : state) {
    const double t = 0.02 * static_cast<double>(n);
    const int lap = static_cast<int>(n / 3000);
    if (n % 10 == 0) w.Scoring(t, lap, static_cast<double>(n % 3000) / 3);
    auto snapshot = w.Frame(t, lap);
    builder.Tick(snapshot);
    live.Tick(snapshot);
    ++n;
  }
  (void)live.Stop();
  (void)builder.Stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsumersPerSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
