// Conversion of a one-hour 60 Hz telemetry file into stints, against two
// baselines in the same run that read the same file in 1024-record chunks and
// copy every converted channel into column buffers: value by value, as a
// plain reader of the file would, and a column at a time, the floor of
// reading it without the car states, the stint's blocks or the writes. A
// third, the write floor, puts as many bytes as the stints took on the disk
// the cheapest way: 1 MiB writes handed on to the disk as they go, then one
// sync. The file is made by repeating the real file's records with a session
// time that keeps rising. Reports the ratios, the conversion's CPU time
// against the column floor and its peak RSS.
#include <fcntl.h>

#include <ctime>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/games/iracing/channel_vars.h"
#include "pkg/games/iracing/converter.h"
#include "pkg/ibtTelemetry/ibt.h"

namespace kivo::iracing {
namespace {

constexpr std::int64_t kRecords = 216'000;
constexpr std::int64_t kChunk = 1024;
const std::filesystem::path kRealFile = KIVO_FIXTURES_DIR "/iracing/redbullring-w13-offline.ibt";

// The resident set's high-water mark since the last reset, in bytes.
std::int64_t PeakRss() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes the hour-long file record by record, never holding it whole.
void Synthesise(const std::filesystem::path& path) {
  auto real = base::ReadFile(kRealFile);
  auto file = ibtTelemetry::IbtFile::Open(kRealFile);
  auto ibt = ibtTelemetry::ReadIbtFile(*file);
  const auto len = static_cast<std::size_t>(ibt->Header.BufLen);
  const auto first = static_cast<std::size_t>(ibt->VarBuffers.front().BufOffset);
  const auto count = static_cast<std::size_t>(ibtTelemetry::RecordCount(*ibt, static_cast<std::int64_t>(real->size())));
  const auto time = ibt->VarHeaders.at("SessionTime");
  double t0 = 0;
  std::memcpy(&t0, real->data() + first + static_cast<std::size_t>(time.Offset), 8);
  std::ofstream out(path, std::ios::binary);
  out.write(real->data(), static_cast<std::streamsize>(first));
  std::vector<char> chunk;
  for (std::int64_t k = 0; k < kRecords; ++k) {
    const char* record = real->data() + first + (static_cast<std::size_t>(k) % count) * len;
    chunk.insert(chunk.end(), record, record + len);
    const double t = t0 + static_cast<double>(k) / 60;
    std::memcpy(chunk.data() + chunk.size() - len + static_cast<std::size_t>(time.Offset), &t, 8);
    if (chunk.size() >= len * kChunk) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      chunk.clear();
    }
  }
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

double CpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::uint64_t BytesUnder(const std::filesystem::path& dir) {
  std::uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

// Writes `bytes` to a new file in 1 MiB writes, each handed on to the disk at
// once, and syncs it; the seconds it took.
double WriteFloor(const std::filesystem::path& path, std::uint64_t bytes) {
  constexpr std::size_t kWrite = 1 << 20;
  const std::vector<std::uint8_t> chunk(kWrite, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  auto file = base::File::CreateTruncate(path);
  for (std::uint64_t at = 0; file && at < bytes; at += kWrite) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWrite, bytes - at));
    if (!file->Write(std::span(chunk).first(n))) break;
    (void)::sync_file_range(file->Descriptor(), static_cast<off_t>(at), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
  }
  if (file) (void)file->Sync();  // a failed write or sync shows as a short time, the file's size below
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove(path);
  return took;
}

// Reads the file in chunks and copies each converted channel into its
// column, value by value or a column at a time.
double Baseline(const std::filesystem::path& path, bool by_column) {
  const auto start = std::chrono::steady_clock::now();
  auto file = ibtTelemetry::IbtFile::Open(path);
  auto ibt = ibtTelemetry::ReadIbtFile(*file);
  std::vector<ibtTelemetry::VarHeader> vars;
  for (const ChannelVar& row : ChannelVars()) {
    if (auto it = ibt->VarHeaders.find(std::string(row.Var)); row.Files && it != ibt->VarHeaders.end()) {
      vars.push_back(it->second);
    }
  }
  const std::int64_t records = ibtTelemetry::RecordCount(*ibt, *file->Size());
  const auto len = static_cast<std::size_t>(ibt->Header.BufLen);
  std::vector<std::uint8_t> batch;
  std::vector<std::vector<double>> columns(vars.size(), std::vector<double>(kChunk));
  double sum = 0;
  for (std::int64_t at = 0; at < records; at += kChunk) {
    const std::int64_t n = std::min(kChunk, records - at);
    if (!ibtTelemetry::ReadRecords(*file, *ibt, at, n, batch)) break;
    for (std::size_t c = 0; c < vars.size(); ++c) {
      if (by_column) {
        ibtTelemetry::ColumnAt(batch, len, vars[c], std::span(columns[c]).first(static_cast<std::size_t>(n)));
      } else {
        for (std::int64_t i = 0; i < n; ++i) {
          std::span<const std::uint8_t> record(batch.data() + static_cast<std::size_t>(i) * len, len);
          columns[c][static_cast<std::size_t>(i)] = ibtTelemetry::ValueAt(record, vars[c], 0).value_or(NAN);
        }
      }
      sum += columns[c][0];
    }
  }
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ConvertOneHourFile(benchmark::State& state) {
  base::testing::ScratchDir dir("kivo-iracing-bench");
  const auto path = dir.path() / "one-hour.ibt";
  Synthesise(path);
  auto logger = std::make_shared<base::CapturingLogger>(base::Level::kError);
  double baseline = 0;
  double floor = 0;
  double converted = 0;
  double converted_cpu = 0;
  double write_floor = 0;
  std::int64_t peak = 0;
  int n = 0;
  for (auto _ : state) {
    baseline += Baseline(path, false);
    floor += Baseline(path, true);
    const auto store_dir = dir.path() / ("store-" + std::to_string(n++));
    auto store = recording::Store::Open(store_dir, {});
    IbtConverter converter(*store, {}, logger, base::RealClock());
    ResetPeakRss();
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto done = converter.Convert(path, "bench");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    converted_cpu += CpuSeconds() - cpu;
    peak = std::max(peak, PeakRss());
    if (!done) state.SkipWithError(done.error().message().c_str());
    converted += took;
    state.SetIterationTime(took);
    (*store)->Close();
    write_floor += WriteFloor(dir.path() / "write-floor.bin", BytesUnder(store_dir));
  }
  state.counters["records"] = static_cast<double>(kRecords);
  state.counters["ratio_to_baseline"] = converted / baseline;
  state.counters["ratio_to_column_floor"] = converted / floor;
  state.counters["cpu_ratio_to_column_floor"] = converted_cpu / floor;
  state.counters["column_floor_ms"] = floor * 1000 / static_cast<double>(n);
  state.counters["write_floor_ms"] = write_floor * 1000 / static_cast<double>(n);
  state.counters["ratio_to_both_floors"] = converted / (floor + write_floor);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / (1024 * 1024);
}
BENCHMARK(BM_ConvertOneHourFile)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivo::iracing

BENCHMARK_MAIN();
