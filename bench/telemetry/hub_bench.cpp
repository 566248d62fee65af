// Cost of Hub::Publish with 1, 4 and 16 subscribers, one of which never reads.
// The others are drained by their own threads, as the data server and the
// overlay service drain theirs; a stalled subscriber must not slow them.
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/base/waiter.h"
#include "pkg/live/hub.h"

namespace kivo::live {
namespace {

Frame SampleFrame() {
  Frame frame;
  for (int id = 0; id < channels::kNumChannels; ++id) frame.Set(channels::ID{id}, static_cast<float>(id));
  return frame;
}

// Args: subscribers, how many of them never read. With every subscriber
// stalled no reader is woken, which leaves the cost of Publish itself.
void BM_Publish(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  const int stalled = static_cast<int>(state.range(1));
  Hub hub;
  std::vector<std::unique_ptr<Subscription>> subs;
  for (int i = 0; i < subscribers; ++i) subs.push_back(hub.Subscribe(16));
  std::atomic<std::int64_t> delivered = 0;
  std::vector<std::jthread> readers;
  for (int i = stalled; i < subscribers; ++i) {
    readers.emplace_back([&, sub = subs[i].get()] {
      while (auto frame = sub->Frames().Pop()) delivered.fetch_add(1, std::memory_order_relaxed);
    });
  }
  Frame frame = SampleFrame();
  for (auto _ : state) {
    frame.SessionTime += 1.0 / 60;
    hub.Publish(frame);
  }
  for (auto& sub : subs) sub->Close();
  readers.clear();
  state.SetItemsProcessed(state.iterations());  // frames/s
  const int reading = subscribers - stalled;
  if (reading > 0) {
    state.counters["delivered_per_reader"] =
        static_cast<double>(delivered.load()) / reading / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_Publish)
    ->ArgNames({"subs", "stalled"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Args({4, 4})
    ->Args({16, 16})
    ->UseRealTime();

// The baseline: one frame copied as a plain value.
void BM_FrameCopy(benchmark::State& state) {
  Frame frame = SampleFrame();
  Frame copy;
  for (auto _ : state) {
    copy = frame;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameCopy);

void BM_SetSessionUnchanged(benchmark::State& state) {
  Hub hub;
  auto sub = hub.Subscribe(4);
  Session session;
  session.Sim = "iracing";
  session.SessionKey = "12345";
  auto constants = std::make_shared<Constants>();
  for (const auto& c : channels::Constants()) (*constants)[std::string(c.Name)] = 1000;
  session.Constants = constants;
  hub.SetSession(session);
  for (auto _ : state) hub.SetSession(session);
}
BENCHMARK(BM_SetSessionUnchanged);

}  // namespace
}  // namespace kivo::live

BENCHMARK_MAIN();
