// The rate a Ticker keeps on the real clock: 60 ticks at 60 Hz should take one
// second however late each wake-up is (a ticker re-armed from its callback
// ran at 58-59 Hz). Reports the achieved rate and its ratio
// to the nominal one (1.0 when nothing drifts).
#include <benchmark/benchmark.h>

#include <chrono>

#include "pkg/base/clock.h"
#include "pkg/base/waiter.h"

namespace {

using namespace kivo;

void BM_TickerRate(benchmark::State& state) {
  const int hz = static_cast<int>(state.range(0));
  const int ticks = hz;
  double seconds = 0;
  for (auto _ : state) {
    base::Ticker ticker(base::RealClock(), std::chrono::nanoseconds(1'000'000'000 / hz));
    base::Waiter waiter;
    waiter.Add(ticker.Ticks());
    auto next = [&] {
      waiter.Wait(std::chrono::seconds(10));
      ticker.Ticks().TryTake();
    };
    // Timed from the first tick, so one wake-up's delay counts once, not per tick.
    next();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ticks; ++i) next();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    seconds += took.count();
  }
  const double rate = static_cast<double>(ticks) * static_cast<double>(state.iterations()) / seconds;
  state.counters["hz"] = rate;
  state.counters["rate_ratio"] = rate / hz;
}
BENCHMARK(BM_TickerRate)->Arg(60)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
