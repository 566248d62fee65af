// Telemetry upload on a long stint: the lap upload records of a two-hour,
// 60 Hz stint built from the recording store and encoded, against encoding
// the same laps' telemetry blobs alone (packed and gzipped, already built).
// "x_blobs" is the time of the whole against the blobs alone, run right
// after it as many times; "peak_vs_blobs" the same for the peak memory each
// adds to what the process holds before it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/base/logger.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/channels/channels.h"
#include "pkg/recording/stint_writer.h"
#include "pkg/recording/store.h"
#include "pkg/services/telemetryupload/lap_builder.h"
#include "pkg/services/telemetryupload/upload_record.h"

namespace rec = kivo::recording;
namespace up = kivo::telemetryupload;
namespace fs = std::filesystem;

namespace {

constexpr int kHz = 60;
// 2 * 3600 * 60 makes 432,000 rows. At 90 s a lap that is 80 laps of 5,400 rows each.
constexpr int kSamples = 2 * 3600 * kHz;
constexpr double kLapSeconds = 90;

// Peak resident memory since the last ResetPeak, from the kernel's counter.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// Finds the "VmHWM:" line and parses the number after its six characters; strtol skips the padding
// and stops at the unit. The result is 0 if the line is absent. The mark covers the whole process,
// so a caller has to take its own starting size off.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}
// Parsed as in PeakKiB, but from the resident size of this moment: the starting point that both
// peaks are measured from.
long CurrentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Members are destroyed in reverse order, so this reference to the store is dropped before the
// directory that its files lie in.
struct LongStint {
  std::unique_ptr<kivo::base::testing::ScratchDir> dir;
  std::shared_ptr<rec::Store> store;
  rec::StintInfo info;
};

// Every catalogue channel, written once on first use.
LongStint& Shared() {
  // The slot is filled only at the very end, once the writer has closed, so a later call gets
  // either the finished stint or nothing; a failed step ends the process.
  static std::optional<LongStint> slot;
  if (slot) return *slot;
  auto dir = std::make_unique<kivo::base::testing::ScratchDir>("kivo-cloudsync-bench");
  rec::Options options;
  options.Identity = [] { return std::pair<std::string, bool>("bench-user", true); };
  auto store = rec::Store::Open(dir->path() / "recordings", std::move(options)).value();
  rec::StintInfo info;
  info.Sim = "iracing";
  info.SessionKey = "bench";
  info.Source = "bench";
  for (const auto& c : kivo::channels::Catalogue()) info.Channels.push_back({std::string(c.Name), c.Type});
  auto writer = store->BeginStint(info).value();
  std::vector<double> row(info.Channels.size());
  for (int i = 0; i < kSamples; ++i) {
    // Time starts at 10 s, which the lap channels take off again. Row 5400 has t = 100, so lap = 1
    // + floor(90 / 90) = 2 and lapTime = 0: the lap number rises on the same row that the lap time
    // restarts.
    const double t = 10.0 + static_cast<double>(i) / kHz;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string& name = info.Channels[c].Name;
      if (name == "lap") {
        row[c] = 1 + std::floor((t - 10) / kLapSeconds);
      } else if (name == "lapTime") {
        row[c] = std::fmod(t - 10, kLapSeconds);
      } else {
        // A slow sine with a period of about 63 s, shifted by the column index so that channels
        // differ, and rounded to three decimals. Column 3 at t = 10 gives sin(4), stored as
        // -0.757.
        row[c] = std::round(std::sin(t * 0.1 + static_cast<double>(c)) * 1000) / 1000;
      }
    }
    // The row's values are in the order of info.Channels, which is the order the stint was begun
    // with.
    if (!writer->Append(t, row)) std::abort();
  }
  if (!writer->Close()) std::abort();
  // The info is taken from the writer after Close, not from the local copy it was begun with;
  // LapsFromRecording is later given this one.
  slot = LongStint{std::move(dir), store, writer->Info()};
  return *slot;
}

// Each record is freed before the next is encoded, so the peak holds the built laps and one record
// at a time, not all the encoded records together.
std::size_t EncodeAll(const up::StintLaps& built) {
  std::size_t bytes = 0;
  for (const up::RecordedLap& lap : built.Laps) {
    kivo::kivotelemetry::Bytes record;
    if (!up::ParseLap(record, lap.Lap, *kivo::base::NullLogger())) std::abort();
    bytes += record.size();
  }
  return bytes;
}

// Parses and packs each lap's telemetry without a lap record around it. The byte total gives the
// caller a result to keep alive, so the work is not optimised away.
std::size_t BlobsOnly(const up::StintLaps& built) {
  std::size_t bytes = 0;
  for (const up::RecordedLap& lap : built.Laps) {
    auto telemetry = up::ParseTelemetry(lap.Lap.Telemetry, *kivo::base::NullLogger());
    if (!telemetry) std::abort();
    auto packed = up::PackTelemetry(*telemetry);
    if (!packed) std::abort();
    bytes += packed->size();
  }
  return bytes;
}

void BM_UploadRecordsOfTwoHourStint(benchmark::State& state) {
  LongStint& s = Shared();
  s.store->Close();
  std::size_t laps = 0;
  std::size_t bytes = 0;
  // The current size is read before the peak is reset, so peak minus before is what the loop
  // added, without the stint's own memory.
  const long before = CurrentKiB();
  ResetPeak();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto built = up::LapsFromRecording(*s.store, 2, 67, 1, s.info);
    if (!built) std::abort();
    laps = built->Laps.size();
    // Both values are overwritten on each pass, so the counters show the laps and bytes of one
    // iteration, not a sum.
    bytes = EncodeAll(*built);
    benchmark::DoNotOptimize(bytes);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = PeakKiB() - before;

  // The same laps' blobs alone, built before their timing starts.
  auto built = up::LapsFromRecording(*s.store, 2, 67, 1, s.info);
  if (!built) std::abort();
  // Read while the built laps are already in memory, so they belong to the starting point and the
  // blobs' peak shows only what packing adds.
  const long blobs_before = CurrentKiB();
  ResetPeak();
  const auto blobs_start = std::chrono::steady_clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) benchmark::DoNotOptimize(BlobsOnly(*built));
  const double blobs_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - blobs_start).count();
  const long blobs_peak = PeakKiB() - blobs_before;

  // Both timings cover this same number of laps, so one total serves both rates: 80 laps over 2
  // iterations would be 160 records, and 8 s would then give 20 records/s.
  const double records = static_cast<double>(laps) * static_cast<double>(state.iterations());
  state.counters["laps"] = static_cast<double>(laps);
  state.counters["records/s"] = records / seconds;
  state.counters["blobs/s"] = records / blobs_seconds;
  state.counters["x_blobs"] = seconds / blobs_seconds;
  state.counters["record_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_growth_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["blobs_peak_growth_MiB"] = static_cast<double>(blobs_peak) / 1024;
  // The resident size may not grow at all while packing; the ratio is then reported as 0 instead
  // of dividing by zero or by a negative number.
  state.counters["peak_vs_blobs"] = blobs_peak > 0 ? static_cast<double>(peak) / static_cast<double>(blobs_peak) : 0;
}
BENCHMARK(BM_UploadRecordsOfTwoHourStint)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

// An unknown flag ends the run with status 1 before the long stint is written, since only the
// benchmark itself calls Shared.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
