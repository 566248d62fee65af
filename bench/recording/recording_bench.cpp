// The recording store on a long stint: a 2-hour, 60 Hz stint of 69 channels
// written through the store (against plain write(2) of the same bytes), and
// the overlays' and upload's queries on it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/base/testing/scratch_dir.h"
#include "pkg/channels/channels.h"
#include "pkg/recording/stint_writer.h"
#include "pkg/recording/store.h"

namespace rec = kivo::recording;
namespace fs = std::filesystem;

namespace {

constexpr int kHz = 60;
constexpr int kSamples = 2 * 3600 * kHz;
constexpr double kLapSeconds = 90;

std::vector<rec::ChannelInfo> Channels() {
  std::vector<rec::ChannelInfo> out;
  for (const auto& c : kivo::channels::Catalogue()) out.push_back({std::string(c.Name), c.Type});
  out.push_back({"extra1", kivo::channels::Type::kF32});
  out.push_back({"extra2", kivo::channels::Type::kF64});
  return out;
}

std::vector<std::string> Names(std::size_t n) {
  std::vector<std::string> out;
  for (const auto& c : Channels()) {
    if (out.size() == n) break;
    out.push_back(c.Name);
  }
  return out;
}

double Time(int i) { return 10.0 + static_cast<double>(i) / kHz; }

void Row(int i, std::vector<double>& row, const std::vector<rec::ChannelInfo>& channels) {
  double t = Time(i);
  for (std::size_t c = 0; c < row.size(); ++c) {
    if (channels[c].Name == "lap") {
      row[c] = 1 + std::floor((t - 10) / kLapSeconds);
    } else if (channels[c].Name == "lapTime") {
      row[c] = std::fmod(t - 10, kLapSeconds);
    } else {
      row[c] = std::sin(t * 0.1 + static_cast<double>(c));
    }
  }
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Removed at exit, after main has closed the shared store.
const fs::path& ScratchRoot() {
  static const kivo::base::testing::ScratchDir root("kivo-recording-bench");
  return root.path();
}

rec::StintInfo NewInfo() {
  rec::StintInfo info;
  info.Sim = "iracing";
  info.SessionKey = "bench";
  info.Source = "bench";
  info.Channels = Channels();
  return info;
}

// Rows are made before timing: one lap's worth, repeated.
const std::vector<std::vector<double>>& Rows() {
  static const std::vector<std::vector<double>> rows = [] {
    auto channels = Channels();
    std::vector<std::vector<double>> out(static_cast<std::size_t>(kLapSeconds * kHz), std::vector<double>(channels.size()));
    for (std::size_t i = 0; i < out.size(); ++i) Row(static_cast<int>(i), out[i], channels);
    return out;
  }();
  return rows;
}

// Writes the whole stint; its finished info.
rec::StintInfo WriteLongStint(rec::Store& store) {
  const auto& rows = Rows();
  const auto lap = static_cast<std::size_t>(kivo::channels::kLap.value);
  auto writer = store.BeginStint(NewInfo()).value();
  std::vector<double> row;
  for (int i = 0; i < kSamples; ++i) {
    row = rows[static_cast<std::size_t>(i) % rows.size()];
    row[lap] = 1 + static_cast<double>(static_cast<std::size_t>(i) / rows.size());
    if (!writer->Append(Time(i), row)) std::abort();
  }
  if (!writer->Close()) std::abort();
  return writer->Info();
}

struct LongStint {
  std::shared_ptr<rec::Store> store;
  rec::StintInfo info;
};

std::optional<LongStint>& SharedSlot() {
  static std::optional<LongStint> slot;
  return slot;
}

// Written on first use, for the query benchmarks.
LongStint& Shared() {
  auto& slot = SharedSlot();
  if (!slot) {
    auto store = rec::Store::Open(ScratchRoot() / "shared", {}).value();
    auto info = WriteLongStint(*store);
    slot = LongStint{store, info};
  }
  return *slot;
}

// The baseline: the same number of bytes through write(2) in 64 KiB pieces,
// then fsync, as the store does.
double PlainWriteSeconds(std::uint64_t bytes) {
  fs::path path = ScratchRoot() / "plain.bin";
  std::vector<char> chunk(65536, 'x');
  auto start = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (std::uint64_t done = 0; done < bytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - done));
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
    done += n;
  }
  ::fsync(fd);
  ::close(fd);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::remove(path);
  return seconds;
}

void BM_WriteTwoHourStint(benchmark::State& state) {
  auto store = rec::Store::Open(ScratchRoot() / "write", {}).value();
  Rows();
  long rssBefore = PeakRssKiB();
  double storeSeconds = 0, plainSeconds = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto info = WriteLongStint(*store);
    storeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    fs::path path = store->Root() / "iracing" / "bench" / (info.ID + ".rec");
    bytes = fs::file_size(path);
    plainSeconds += PlainWriteSeconds(bytes);
    fs::remove(path);
    state.ResumeTiming();
  }
  auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["samples/s"] = benchmark::Counter(kSamples * iterations / storeSeconds);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["time_vs_plain_write"] = storeSeconds / plainSeconds;
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(PeakRssKiB() - rssBefore) / 1024;
  store->Close();
}
BENCHMARK(BM_WriteTwoHourStint)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// One replay frame after another: consecutive times mostly in the cached block.
void BM_SampleAtReplay(benchmark::State& state) {
  auto& s = Shared();
  auto names = Names(67);
  int i = 0;
  for (auto _ : state) {
    auto sample = s.store->SampleAt("iracing", "bench", 0, Time(i), names);
    benchmark::DoNotOptimize(sample);
    i = (i + 1) % kSamples;
  }
}
BENCHMARK(BM_SampleAtReplay)->Unit(benchmark::kMicrosecond);

// Random times: a bisection and a block decode per call.
void BM_SampleAtRandom(benchmark::State& state) {
  auto& s = Shared();
  auto names = Names(67);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pick(0, kSamples - 1);
  for (auto _ : state) {
    auto sample = s.store->SampleAt("iracing", "bench", 0, Time(pick(rng)) + 0.001, names);
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_SampleAtRandom)->Unit(benchmark::kMicrosecond);

// The cost of a call on stints of growing length stays nearly flat: the
// search is logarithmic in the number of blocks.
void BM_SampleAtByStintLength(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  auto store = rec::Store::Open(ScratchRoot() / ("len" + std::to_string(samples)), {}).value();
  rec::StintInfo info = NewInfo();
  info.Channels.resize(4);
  auto writer = store->BeginStint(info).value();
  std::vector<double> row(4, 1.0);
  for (int i = 0; i < samples; ++i) (void)writer->Append(Time(i), row);
  (void)writer->Close();
  auto names = Names(4);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pick(0, samples - 1);
  for (auto _ : state) {
    auto sample = store->SampleAt("iracing", "bench", 0, Time(pick(rng)), names);
    benchmark::DoNotOptimize(sample);
  }
  store->Close();
}
BENCHMARK(BM_SampleAtByStintLength)->Unit(benchmark::kMicrosecond)->RangeMultiplier(8)->Range(64 * 8, kSamples);

void BM_Window600sOf64Channels(benchmark::State& state) {
  auto& s = Shared();
  auto names = Names(64);
  double from = Time(kSamples / 2);
  for (auto _ : state) {
    auto window = s.store->Window("iracing", "bench", 0, from, from + 600, names);
    if (!window.ok()) state.SkipWithError(window.error->message().c_str());
    benchmark::DoNotOptimize(window);
  }
  state.counters["samples"] = 600.0 * kHz;
}
BENCHMARK(BM_Window600sOf64Channels)->Unit(benchmark::kMillisecond);

void BM_LapsOfTheLongStint(benchmark::State& state) {
  auto& s = Shared();
  double inf = std::numeric_limits<double>::infinity();
  auto samples = s.store->Read(s.info, -inf, inf, {"lap", "lapTime"});
  if (!samples.ok()) state.SkipWithError(samples.error->message().c_str());
  std::size_t laps = 0;
  for (auto _ : state) {
    auto spans = rec::Laps(samples.value);
    laps = spans.size();
    benchmark::DoNotOptimize(spans);
  }
  state.counters["laps"] = static_cast<double>(laps);
}
BENCHMARK(BM_LapsOfTheLongStint)->Unit(benchmark::kMillisecond);

void BM_ReadLapChannelsOfTheLongStint(benchmark::State& state) {
  auto& s = Shared();
  double inf = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    auto samples = s.store->Read(s.info, -inf, inf, {"lap", "lapTime"});
    benchmark::DoNotOptimize(samples);
  }
}
BENCHMARK(BM_ReadLapChannelsOfTheLongStint)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (SharedSlot()) SharedSlot()->store->Close();
  return 0;
}
