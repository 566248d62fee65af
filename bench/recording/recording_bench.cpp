// The recording store on a long stint: a 2-hour, 60 Hz stint of 69 channels
// written through the store (against plain write(2) of the same bytes), and
// the overlays' and upload's queries on it, each against a plain read of the
// bytes it needs ("x_baseline": 1 costs as much as that read). The baseline
// runs right after its subject, as many times, timed the same way.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/base/testing/scratch_dir.h"
#include "pkg/channels/channels.h"
#include "pkg/recording/rec_file.h"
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
    std::vector<std::vector<double>> out(static_cast<std::size_t>(kLapSeconds * kHz),
                                         std::vector<double>(channels.size()));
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
  fs::path path;
  std::vector<rec::blockInfo> blocks;
  std::uint64_t blockBytes = 0;  // of a full block of 64 samples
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
    fs::path path = store->Root() / "iracing" / "bench" / (info.ID + ".rec");
    auto file = rec::openRecordingFile(path, info.ID).value();
    if (!file.index()) std::abort();
    auto blocks = file.blocks();
    std::uint64_t blockBytes = blocks.size() > 1 ? blocks[1].offset - blocks[0].offset : 0;
    slot = LongStint{store, info, path, std::move(blocks), blockBytes};
  }
  return *slot;
}

// The long stint in a store that holds `stints` in all: the others, small
// ones, lie in another session of the same sim. Only the session asked for
// should cost anything.
std::shared_ptr<rec::Store> StoreHolding(int stints) {
  static std::map<int, std::shared_ptr<rec::Store>> stores;
  if (stints == 1) return Shared().store;
  auto& store = stores[stints];
  if (store) return store;
  const LongStint& s = Shared();
  // The small stint is written elsewhere: a store lists a folder only once.
  auto writing = rec::Store::Open(ScratchRoot() / ("small" + std::to_string(stints)), {}).value();
  rec::StintInfo small = NewInfo();
  small.SessionKey = "crowd";
  small.Channels.resize(4);
  auto writer = writing->BeginStint(small).value();
  const double row[] = {1, 2, 3, 4};
  for (int i = 0; i < 100; ++i) (void)writer->Append(Time(i), row);  // a failed append fails the Close
  if (!writer->Close()) std::abort();
  writing->Close();
  fs::path written = writing->Root() / "iracing" / "crowd" / (writer->Info().ID + ".rec");

  fs::path root = ScratchRoot() / ("crowd" + std::to_string(stints));
  fs::create_directories(root / "iracing" / "bench");
  fs::create_directories(root / "iracing" / "crowd");
  fs::create_hard_link(s.path, root / "iracing" / "bench" / s.path.filename());
  for (int i = 1; i < stints; ++i) {
    fs::copy_file(written, root / "iracing" / "crowd" / fmt::format("20240101-000000-{:06x}.rec", i));
  }
  store = rec::Store::Open(root, {}).value();
  if (store->AllStints().size() != static_cast<std::size_t>(stints)) std::abort();
  return store;
}

// Reports the mean time of the benchmark's loop over that of `baseline`,
// run right after it as many times and timed the same way.
template <class Baseline>
class VersusBaseline {
 public:
  VersusBaseline(benchmark::State& state, Baseline baseline)
      : state_(state), baseline_(std::move(baseline)), start_(std::chrono::steady_clock::now()) {}
  ~VersusBaseline() {
    auto end = std::chrono::steady_clock::now();
    const auto iterations = state_.iterations();
    auto baseStart = std::chrono::steady_clock::now();
    for (benchmark::IterationCount i = 0; i < iterations; ++i) baseline_(i);
    auto baseEnd = std::chrono::steady_clock::now();
    state_.counters["x_baseline"] = std::chrono::duration<double>(end - start_).count() /
                                    std::chrono::duration<double>(baseEnd - baseStart).count();
  }

 private:
  benchmark::State& state_;
  Baseline baseline_;
  std::chrono::steady_clock::time_point start_;
};

// pread(2) of the long stint's blocks [first, last), each in one piece, as
// the store reads them (every block holds 64 samples: kSamples is a multiple).
class BlockReader {
 public:
  BlockReader() : fd_(::open(Shared().path.c_str(), O_RDONLY | O_CLOEXEC)), buf_(Shared().blockBytes) {}
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;
  ~BlockReader() { ::close(fd_); }
  void read(std::size_t first, std::size_t last) {
    const auto& blocks = Shared().blocks;
    for (std::size_t b = first; b < last; ++b) {
      if (::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(blocks[b].offset)) < 0) std::abort();
      benchmark::DoNotOptimize(buf_.data());
    }
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buf_;
};

std::size_t BlockOf(int sample) { return static_cast<std::size_t>(sample) / 64; }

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

// One replay frame after another: consecutive times mostly in the cached
// block, in a store of 1 or 1,000 stints. Baseline: what a frame must do at
// least, a copy of the sample's values into a new list, and the read of a
// block every 64 frames.
void BM_SampleAtReplay(benchmark::State& state) {
  auto store = StoreHolding(static_cast<int>(state.range(0)));
  auto names = Names(67);
  std::vector<double> decoded(64 * names.size(), 1.0);
  BlockReader reader;
  int i = 0;
  {
    VersusBaseline versus(state, [&](benchmark::IterationCount n) {
      int frame = static_cast<int>(n % kSamples);
      if (frame % 64 == 0) reader.read(BlockOf(frame), BlockOf(frame) + 1);
      const double* at = decoded.data() + static_cast<std::size_t>(frame % 64) * names.size();
      std::vector<double> values(at, at + names.size());
      benchmark::DoNotOptimize(values.data());
    });
    for (auto _ : state) {
      auto sample = store->SampleAt("iracing", "bench", 0, Time(i), names);
      benchmark::DoNotOptimize(sample);
      i = (i + 1) % kSamples;
    }
  }
  state.counters["stints"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SampleAtReplay)->Unit(benchmark::kMicrosecond)->Arg(1)->Arg(1000);

// Random times: a bisection and a block decode per call. Baseline: the read
// of one block.
void BM_SampleAtRandom(benchmark::State& state) {
  auto& s = Shared();
  auto names = Names(67);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pick(0, kSamples - 1);
  BlockReader reader;
  std::mt19937 baseRng(1);
  VersusBaseline versus(state, [&](benchmark::IterationCount) {
    std::size_t b = BlockOf(pick(baseRng));
    reader.read(b, b + 1);
  });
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
  // A stint that did not write shows in the reads' counts.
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

// Ten minutes of 64 channels, in a store of 1 or 1,000 stints. Baseline:
// the read of the blocks that hold them.
void BM_Window600sOf64Channels(benchmark::State& state) {
  auto store = StoreHolding(static_cast<int>(state.range(0)));
  auto names = Names(64);
  const int first = kSamples / 2;
  const double from = Time(first);
  BlockReader reader;
  VersusBaseline versus(
      state, [&](benchmark::IterationCount) { reader.read(BlockOf(first), BlockOf(first + 600 * kHz) + 1); });
  for (auto _ : state) {
    auto window = store->Window("iracing", "bench", 0, from, from + 600, names);
    if (!window.ok()) state.SkipWithError(window.error->message().c_str());
    benchmark::DoNotOptimize(window);
  }
  state.counters["samples"] = 600.0 * kHz;
  state.counters["stints"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Window600sOf64Channels)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(1000);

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

// Upload's lap channels of the whole stint. Baseline: the read of every block.
void BM_ReadLapChannelsOfTheLongStint(benchmark::State& state) {
  auto& s = Shared();
  double inf = std::numeric_limits<double>::infinity();
  BlockReader reader;
  VersusBaseline versus(state, [&](benchmark::IterationCount) { reader.read(0, s.blocks.size()); });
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
