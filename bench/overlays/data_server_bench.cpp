// Fan-out of the overlay data server on loopback: live frames published at
// 60 Hz to 1 and 10 pages, publish-to-receive latency (p50, p99), and the worst
// frame gap of healthy pages with and without a page that reads nothing.
// The baseline is the same run with no stalled page. A last run also sends a
// comparison lap every tenth frame, so that events pile up at the stalled page.
//
//   data_server_bench [--fanout | --sim] [--pages=node|native] [--page-cpus=LIST]
//
// --fanout runs the 1 and 10 page figures alone. The pages are Node processes
// (fanout_page.cjs), one a page as a browser runs them; --pages=native reads
// with one plain socket thread a page inside this process instead (the
// fan-out figures only), which costs a page almost nothing, so that what is
// left is the server's own road.
// --page-cpus runs the pages on those cores (taskset's list), the server
// staying on the bench's own. --sim gives the whole live road instead, from
// the sim's shared memory to native pages: the sim's stand-in (fake-iracing)
// ticks at 60 Hz and the program's iRacing live service reads each tick into
// the hub (sim_road.cpp).
// A run that lost its server or a page prints "no figures" in place of its
// line, and the bench exits 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "served_pages.h"
#include "sim_road.h"

namespace {

using namespace kivo::databench;

// The worst page's quantiles, and the pages' turns at the frames all of them got.
Result Summarize(const std::vector<PageFigures>& pages) {
  Result r;
  std::map<std::uint32_t, std::vector<double>> frames;
  for (const PageFigures& page : pages) {
    r.p50 = std::max(r.p50, Quantile(page.latencies, 0.5));
    r.p99 = std::max(r.p99, Quantile(page.latencies, 0.99));
    r.worst_gap = std::max(r.worst_gap, page.worst_gap);
    for (std::size_t i = 0; i < page.sequences.size() && i < page.latencies.size(); ++i) {
      frames[page.sequences[i]].push_back(page.latencies[i]);
    }
  }
  std::vector<std::vector<double>> turns(pages.size());
  for (auto& [sequence, latencies] : frames) {
    if (latencies.size() != pages.size()) continue;
    std::sort(latencies.begin(), latencies.end());
    for (std::size_t k = 0; k < latencies.size(); ++k) turns[k].push_back(latencies[k]);
  }
  for (const auto& turn : turns) r.by_turn.push_back(Quantile(turn, 0.5));
  return r;
}

std::optional<Result> Run(const Settings& settings, int pages, bool with_stalled, bool with_events = false) {
  Served served(settings);
  if (!served.Start(pages, with_stalled)) return std::nullopt;
  auto& hub = served.hub();
  auto& server = served.server();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  kivo::overlays::ComparisonLap lap;
  lap.Id = "bench";
  lap.Source = "ownLap";
  lap.Telemetry.assign(256 * 1024, 1);
  kivo::live::Frame frame;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames + 30; ++i) {
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
    frame.SessionTime = MonotonicSeconds();
    hub->Publish(frame);
    if (with_events && i % 10 == 0) server.SetReference(lap);
  }
  auto figures = served.readers().Finish();
  server.Stop();
  if (!AllHadFrames(figures, pages)) return std::nullopt;
  return Summarize(figures);
}

// The 1 and 10 page figures; false when a run had none.
bool RunFanout(const Settings& settings) {
  return OneAndTen(
      {"publish->FRM1 at 60 Hz,", "page(s):", "median"}, [&](int pages) { return Run(settings, pages, false); },
      [](const Result& r) { std::printf("p50 %.3f ms, p99 %.3f ms (target p99 <= 1 ms)\n", r.p50, r.p99); });
}

// The worst frame gap of a healthy page alone and beside a stalled page;
// false when a run had none.
bool RunGaps(const Settings& settings, bool with_events, const char* what) {
  auto alone = Run(settings, 3, false, with_events);
  auto beside = Run(settings, 3, true, with_events);
  if (!alone || !beside) {
    std::printf("%s: no figures\n", what);
    return false;
  }
  std::printf("%s: %.3f ms alone, %.3f ms beside a stalled page (ratio %.2f; target within 1 ms)\n", what,
              alone->worst_gap, beside->worst_gap, alone->worst_gap > 0 ? beside->worst_gap / alone->worst_gap : 0.0);
  return true;
}

// The command line's settings, or nothing when it is not one this takes.
std::optional<Settings> Parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--fanout") {
      settings.fanout_only = true;
    } else if (arg == "--sim") {
      settings.from_sim = true;
      settings.native_pages = true;
    } else if (arg == "--pages=native") {
      settings.native_pages = true;
    } else if (arg.starts_with("--page-cpus=")) {
      settings.page_cpus = arg.substr(std::strlen("--page-cpus="));
      settings.page_set = CpuSet(settings.page_cpus);
      if (!settings.page_set) return std::nullopt;
    } else if (arg != "--pages=node") {
      return std::nullopt;
    }
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = Parse(argc, argv);
  if (!settings) {
    std::fprintf(stderr, "usage: data_server_bench [--fanout | --sim] [--pages=node|native] [--page-cpus=LIST]\n");
    return 2;
  }
  if (settings->from_sim) return RunSimRoad(*settings) ? 0 : 1;
  bool complete = RunFanout(*settings);
  if (settings->fanout_only || settings->native_pages) return complete ? 0 : 1;
  complete = RunGaps(*settings, false, "worst frame gap of a healthy page") && complete;
  complete = RunGaps(*settings, true, "with a 256 KiB comparison lap every 10th frame") && complete;
  return complete ? 0 : 1;
}
