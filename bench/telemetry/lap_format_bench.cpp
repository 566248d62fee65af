// Throughput of the lap format on a realistic lap (120 s at 60 Hz, the 57
// channels of the format catalogue): decoding, packing and unpacking, each
// also as a multiple of a plain memcpy of the same bytes ("x_memcpy": 1 costs
// as much as the copy, 10 ten times as much). The copy runs right after each
// subject, as many times, timed the same way: mean against mean.
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/channels/channels.h"
#include "pkg/kivotelemetry/decode.h"
#include "pkg/kivotelemetry/fixture.h"
#include "pkg/kivotelemetry/gzip.h"
#include "pkg/kivotelemetry/pack.h"

namespace kivo::kivotelemetry {
namespace {

constexpr int kSamples = 120 * 60;

std::vector<ChannelWithData> LapChannels() {
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0, 0.002);
  std::vector<ChannelWithData> out;
  int index = 0;
  for (const auto& [name, format] : ChannelFormats()) {
    ++index;
    auto id = channels::ByName(name);
    bool wide = name == "time" || (id && id->Type() == channels::Type::kF64);
    bool integer = id && id->Type() == channels::Type::kI32;
    std::vector<double> values(kSamples);
    for (int i = 0; i < kSamples; ++i) {
      double t = i / 60.0;
      values[i] = name == "time" ? t : 10 * index + 5 * std::sin(t * 0.3 + index) + noise(rng);
    }
    if (integer) {
      std::vector<std::int32_t> v(values.begin(), values.end());
      out.push_back(fixture::MakeChannel(name, v));
    } else if (wide) {
      out.push_back(fixture::MakeChannel(name, values));
    } else {
      out.push_back(fixture::MakeChannel(name, std::vector<float>(values.begin(), values.end())));
    }
  }
  return out;
}

const std::vector<ChannelWithData>& Lap() {
  static const auto lap = LapChannels();
  return lap;
}

const Bytes& V1() {
  static const Bytes blob = fixture::Blob(Lap());
  return blob;
}

const Bytes& V3() {
  static const Bytes blob = *Packed(V1());
  return blob;
}

void CopyLap(Bytes& target) {
  std::memcpy(target.data(), V1().data(), V1().size());
  benchmark::DoNotOptimize(target.data());
  benchmark::ClobberMemory();
}

// Times the benchmark loop itself, then as many copies of the lap's bytes,
// and reports the ratio of the two means.
class Timed {
 public:
  explicit Timed(benchmark::State& state) : state_(state), start_(std::chrono::steady_clock::now()) {}
  ~Timed() {
    auto end = std::chrono::steady_clock::now();
    const auto iterations = state_.iterations();
    Bytes target(V1().size());
    auto copyStart = std::chrono::steady_clock::now();
    for (benchmark::IterationCount i = 0; i < iterations; ++i) CopyLap(target);
    auto copyEnd = std::chrono::steady_clock::now();
    state_.SetBytesProcessed(static_cast<std::int64_t>(iterations * V1().size()));
    state_.counters["x_memcpy"] = std::chrono::duration<double>(end - start_).count() /
                                  std::chrono::duration<double>(copyEnd - copyStart).count();
  }

 private:
  benchmark::State& state_;
  std::chrono::steady_clock::time_point start_;
};

// The baseline against itself: x_memcpy near 1 shows how far two runs of
// the same loop differ.
void BM_Memcpy(benchmark::State& state) {
  Bytes target(V1().size());
  Timed timed(state);
  for (auto _ : state) CopyLap(target);
}
BENCHMARK(BM_Memcpy);

void BM_Decode(benchmark::State& state) {
  Timed timed(state);
  for (auto _ : state) benchmark::DoNotOptimize(DecodeTelemetry(V1()));
}
BENCHMARK(BM_Decode);

void BM_PackV2(benchmark::State& state) {
  Timed timed(state);
  for (auto _ : state) benchmark::DoNotOptimize(Pack(V1(), 2));
}
BENCHMARK(BM_PackV2);

void BM_PackV3(benchmark::State& state) {
  Timed timed(state);
  for (auto _ : state) benchmark::DoNotOptimize(Packed(V1()));
}
BENCHMARK(BM_PackV3);

void BM_UnpackV3(benchmark::State& state) {
  Timed timed(state);
  for (auto _ : state) benchmark::DoNotOptimize(Unpacked(V3()));
}
BENCHMARK(BM_UnpackV3);

// What a downloaded comparison lap costs: gunzip, unpack, decode. Also how
// much packing helps gzip: compressed v3 and v2 sizes over compressed v1.
void BM_DecodeDownloaded(benchmark::State& state) {
  Bytes downloaded = *Gzipped(V3());
  state.counters["gzip_v3_over_v1"] = static_cast<double>(downloaded.size()) / Gzipped(V1())->size();
  state.counters["gzip_v2_over_v1"] = static_cast<double>(Gzipped(*Pack(V1(), 2))->size()) / Gzipped(V1())->size();
  Timed timed(state);
  for (auto _ : state) benchmark::DoNotOptimize(DecodeTelemetry(downloaded));
}
BENCHMARK(BM_DecodeDownloaded);

}  // namespace
}  // namespace kivo::kivotelemetry

BENCHMARK_MAIN();
