// Request cost on the shared pool against a fresh connection per request (the
// baseline), on loopback HTTPS; the counters give the connections opened.
#include <future>
#include <vector>

#include <benchmark/benchmark.h>

#include "fake-services/fake_services.h"
#include "pkg/httpclient/client.h"

namespace {

using kivo::fake::Service;

// Started on the first call and kept for the rest of the process, so the benchmarks share one
// server and one connection count. A failed start aborts, as nothing could be measured without it.
kivo::fake::FakeServices& Services() {
  static auto services = [] {
    auto started = kivo::fake::FakeServices::Start();
    if (!started) std::abort();
    (*started)->SetDefault(Service::kMember, "member/ping", kivo::fake::Reply::Status(200, "pong"));
    return std::move(*started);
  }();
  return *services;
}

// Gives the client the fake server's own CA, which its HTTPS certificate needs to be accepted.
kivo::httpclient::Options Trusting() {
  kivo::httpclient::Options options;
  options.ca_pem = Services().CaPem();
  return options;
}

kivo::httpclient::Request Ping() {
  kivo::httpclient::Request request;
  request.url = Services().Url(Service::kMember) + "/member/ping";
  return request;
}

void BM_PooledSequential(benchmark::State& state) {
  kivo::httpclient::Client client(std::make_shared<kivo::httpclient::Transport>(Trusting()), std::chrono::seconds(30));
  // The server's count runs on across benchmarks, so the counter reports the difference from here.
  std::size_t before = Services().Connections(Service::kMember);
  for (auto _ : state) {
    auto r = client.Do(Ping());
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.counters["connections"] = static_cast<double>(Services().Connections(Service::kMember) - before);
}
BENCHMARK(BM_PooledSequential)->Iterations(1000);

void BM_FreshConnectionEach(benchmark::State& state) {
  std::size_t before = Services().Connections(Service::kMember);
  for (auto _ : state) {
    // Client and transport live for one iteration, so no connection is carried over, and building
    // and tearing them down is timed as well.
    kivo::httpclient::Client client(std::make_shared<kivo::httpclient::Transport>(Trusting()),
                                    std::chrono::seconds(30));
    auto r = client.Do(Ping());
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
  state.counters["connections"] = static_cast<double>(Services().Connections(Service::kMember) - before);
}
BENCHMARK(BM_FreshConnectionEach)->Iterations(200);

void BM_PooledConcurrent64(benchmark::State& state) {
  kivo::httpclient::Client client(std::make_shared<kivo::httpclient::Transport>(Trusting()), std::chrono::seconds(30));
  std::size_t before = Services().Connections(Service::kMember);
  for (auto _ : state) {
    std::vector<std::future<bool>> answers;
    for (int i = 0; i < 64; ++i) {
      // The async policy makes each request run on its own thread, not lazily in get(). The
      // reference to the client holds because the loop below waits for all 64 answers.
      answers.push_back(std::async(std::launch::async, [&] {
        auto r = client.Do(Ping());
        return r && r->status == 200;
      }));
    }
    for (auto& a : answers) {
      if (!a.get()) state.SkipWithError("request failed");
    }
  }
  state.counters["connections"] = static_cast<double>(Services().Connections(Service::kMember) - before);
}
// 20 rounds of 64 make 1,280 requests. Wall time is used because the work runs on other threads,
// which the main thread's CPU time would miss.
BENCHMARK(BM_PooledConcurrent64)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
