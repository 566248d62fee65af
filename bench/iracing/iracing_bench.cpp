// What the iRacing reader's paths cost, each against a plain-copy baseline in
// the same process: the sim's event to a frozen copy with the stand-in sim at
// 60 Hz, one freeze plus 65 reads by name, and the clean and decode of a
// large session info.
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "pacer.h"
#include "pkg/irsdk/irsdk.h"
#include "simulator.h"

namespace {

using namespace kivo;
using Clock = std::chrono::steady_clock;

const std::string kMemory = KIVO_FIXTURES_DIR "/iracing/monza-w13-memory.bin";
const std::string kIbt = KIVO_FIXTURES_DIR "/iracing/redbullring-w13-offline.ibt";

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::uint8_t> out(chars.size());
  std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

// The sim publishes at 60 Hz; each iteration is the time from its write
// (event set) to the reader's frozen copy of that write.
void BM_EventToFrozenCopy(benchmark::State& state) {
  fakeiracing::Config config;
  config.ibt = kIbt;
  config.mapName = fmt::format("Local\\kivo-bench-map-{}", getpid());
  config.eventName = fmt::format("Local\\kivo-bench-event-{}", getpid());
  auto sim = fakeiracing::Simulator::Start(config);
  if (!sim) return state.SkipWithError(sim.error().message().c_str());
  // Publish time by tick, stamped before the write so a fast reader never
  // sees a write without its stamp.
  std::array<std::atomic<std::int64_t>, 1024> publishedAt{};
  (void)(*sim)->Step();
  auto sdk = irsdk::IRSDK::New({irsdk::WithMemoryNames(config.mapName, config.eventName), irsdk::WithSimStatusCheck(false)});
  if (auto ok = sdk->Connect(); !ok) return state.SkipWithError(ok.error().message().c_str());
  fakeiracing::Pacer pacer(base::RealClock(), std::chrono::nanoseconds(1'000'000'000 / 60), [&] {
    const std::int32_t next = (*sim)->lastTick() + 1;
    publishedAt[static_cast<std::size_t>(next) % publishedAt.size()] = Clock::now().time_since_epoch().count();
    (void)(*sim)->Step();
  });
  for (auto _ : state) {
    for (;;) {
      auto changed = sdk->FreezeVarBuffer();
      auto done = Clock::now().time_since_epoch().count();
      auto tick = sdk->TickCount();
      if (changed && *changed && tick) {
        auto at = publishedAt[static_cast<std::size_t>(*tick) % publishedAt.size()].load();
        if (at != 0) {
          state.SetIterationTime(static_cast<double>(done - at) / 1e9);
          break;
        }
      }
    }
    sdk->UnfreezeVarBuffer();
  }
  pacer.Stop();
}
BENCHMARK(BM_EventToFrozenCopy)->UseManualTime()->Iterations(120)->Unit(benchmark::kMicrosecond);

std::vector<std::string> First65Names(irsdk::IRSDK& sdk) {
  std::vector<std::string> names;
  for (const auto& v : sdk.GetVarHeaders()) {
    if (names.size() == 65) break;
    names.push_back(v.Name);
  }
  return names;
}

void BM_FreezeAndRead65(benchmark::State& state) {
  auto sdk = irsdk::IRSDK::New();
  if (auto ok = sdk->ConnectFromBytes(ReadAll(kMemory)); !ok) return state.SkipWithError(ok.error().message().c_str());
  auto names = First65Names(*sdk);
  double sum = 0;
  for (auto _ : state) {
    (void)sdk->FreezeVarBuffer();
    for (const auto& n : names) sum += sdk->GetFloat(n).value_or(0);
    sdk->UnfreezeVarBuffer();
  }
  benchmark::DoNotOptimize(sum);
  state.counters["vars"] = static_cast<double>(names.size());
}
BENCHMARK(BM_FreezeAndRead65);

// Baseline: copying the same buffer and loading 65 doubles at known offsets.
void BM_Baseline_CopyBufferAndLoad65(benchmark::State& state) {
  auto bytes = ReadAll(kMemory);
  auto h = irsdk::ParseHeader(bytes).value();
  std::vector<std::uint8_t> copy(static_cast<std::size_t>(h.BufLen));
  double sum = 0;
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data() + h.VarBufs[1].BufOffset, copy.size());
    for (int i = 0; i < 65; ++i) {
      float f;
      std::memcpy(&f, copy.data() + 4 * i, 4);
      sum += f;
    }
    benchmark::DoNotOptimize(copy.data());
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Baseline_CopyBufferAndLoad65);

// A session info of about 300 KB with 60 drivers: the memory fixture's text
// with its driver repeated under Windows-1252 names that need quoting, and
// radio frequencies to fill it out.
std::string LargeSessionInfo() {
  auto bytes = ReadAll(kMemory);
  auto h = irsdk::ParseHeader(bytes).value();
  std::string text(reinterpret_cast<const char*>(bytes.data()) + h.SessionInfoOffset, static_cast<std::size_t>(h.SessionInfoLen));
  text.resize(std::strlen(text.c_str()));
  auto driversAt = text.find(" Drivers:\n");
  auto entryAt = text.find(" - CarIdx:", driversAt);
  auto entryEnd = text.find("\n\n", entryAt);
  std::string entry = text.substr(entryAt, entryEnd - entryAt + 1);
  std::string drivers;
  for (int i = 0; i < 60; ++i) {
    std::string e = entry;
    auto name = e.find("UserName: ");
    auto eol = e.find('\n', name);
    e.replace(name, eol - name, fmt::format("UserName: Jos\xe9 \"Speedy\" M\xfcller #{}", i));
    drivers += e;
  }
  std::string radio = "RadioInfo:\n SelectedRadioNum: 0\n Radios:\n - RadioNum: 0\n   Frequencies:\n";
  for (int i = 0; radio.size() + text.size() + drivers.size() < 300 * 1024; ++i) {
    radio += fmt::format("   - FrequencyNum: {}\n     FrequencyName: \"@DRIVER {}\"\n     Priority: 12\n     CarIdx: {}\n"
                         "     EntryIdx: -1\n     ClubID: 0\n     CanScan: 1\n     CanSquawk: 1\n     Muted: 0\n"
                         "     IsMutable: 1\n     IsDeletable: 0\n",
                         i, i, i % 60);
  }
  return text.substr(0, entryAt) + drivers + text.substr(entryEnd + 1) + radio;
}

void BM_SessionInfoCleanAndDecode(benchmark::State& state) {
  const std::string raw = LargeSessionInfo();
  for (auto _ : state) {
    auto info = irsdk::DecodeSessionInfo(irsdk::CleanSessionInfo(raw));
    if (!info || !*info || (*info)->DriverInfo.Drivers.size() != 60) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  state.counters["text_kb"] = static_cast<double>(raw.size()) / 1024;
}
BENCHMARK(BM_SessionInfoCleanAndDecode)->Unit(benchmark::kMillisecond);

void BM_SessionInfoCleanOnly(benchmark::State& state) {
  const std::string raw = LargeSessionInfo();
  for (auto _ : state) benchmark::DoNotOptimize(irsdk::CleanSessionInfo(raw));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_SessionInfoCleanOnly)->Unit(benchmark::kMillisecond);

void BM_Baseline_CopySessionText(benchmark::State& state) {
  const std::string raw = LargeSessionInfo();
  for (auto _ : state) {
    std::string copy = raw;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_Baseline_CopySessionText);

}  // namespace

BENCHMARK_MAIN();
