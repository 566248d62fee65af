// Fan-out of the overlay data server on loopback: live frames published at
// 60 Hz to 1 and 10 pages, publish-to-receive latency (p50, p99), and the worst
// frame gap of healthy pages with and without a page that reads nothing.
// The baseline is the same run with no stalled page. A last run also sends a
// comparison lap every tenth frame, so that events pile up at the stalled page.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/live/hub.h"
#include "pkg/overlays/data_server.h"

namespace {

using namespace kivo;

constexpr int kFrames = 600;  // 10 s at 60 Hz

double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Result {
  double p50 = 0, p99 = 0, worst_gap = 0;
};

Result Run(int pages, bool with_stalled, bool with_events = false) {
  auto hub = live::NewHub();
  overlays::DataServer::Options o;
  o.Hub = hub;
  o.Logger = base::NullLogger();
  overlays::DataServer server(o);
  if (!server.Start()) return {};
  std::string url = "ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws?token=" + server.Token();
  auto command = [&](bool stall) {
    return "timeout 120 node " KIVO_SOURCE_DIR "/bench/overlays/fanout_page.cjs " KIVO_SOURCE_DIR " '" + url + "' " +
           std::to_string(kFrames) + (stall ? " 1" : " 0");
  };
  std::vector<FILE*> healthy;
  for (int i = 0; i < pages; ++i) healthy.push_back(popen(command(false).c_str(), "r"));
  FILE* stalled = with_stalled ? popen(command(true).c_str(), "r") : nullptr;
  char line[4096];
  for (FILE* f : healthy) std::fgets(line, sizeof line, f);  // "ready": subscribed
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  overlays::ComparisonLap lap;
  lap.Id = "bench";
  lap.Source = "ownLap";
  lap.Telemetry.assign(256 * 1024, 1);
  live::Frame frame;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames + 30; ++i) {
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
    frame.SessionTime = MonotonicSeconds();
    hub->Publish(frame);
    if (with_events && i % 10 == 0) server.SetReference(lap);
  }
  Result r;
  for (FILE* f : healthy) {
    if (std::fgets(line, sizeof line, f)) {
      auto j = base::ParseJson(line);
      if (j) {
        r.p50 = std::max(r.p50, j->value("p50", 0.0));
        r.p99 = std::max(r.p99, j->value("p99", 0.0));
        r.worst_gap = std::max(r.worst_gap, j->value("worstGap", 0.0));
      }
    }
    pclose(f);
  }
  server.Stop();
  if (stalled) pclose(stalled);
  return r;
}

}  // namespace

int main() {
  for (int pages : {1, 10}) {
    auto r = Run(pages, false);
    std::printf("publish->FRM1 at 60 Hz, %2d page(s): p50 %.3f ms, p99 %.3f ms (target p99 <= 1 ms)\n", pages, r.p50,
                r.p99);
  }
  auto base = Run(3, false);
  auto stalled = Run(3, true);
  std::printf(
      "worst frame gap of a healthy page: %.3f ms alone, %.3f ms beside a stalled page (ratio %.2f; target "
      "within 1 ms)\n",
      base.worst_gap, stalled.worst_gap, base.worst_gap > 0 ? stalled.worst_gap / base.worst_gap : 0.0);
  auto events = Run(3, false, true);
  auto events_stalled = Run(3, true, true);
  std::printf(
      "with a 256 KiB comparison lap every 10th frame: %.3f ms alone, %.3f ms beside a stalled page (ratio %.2f; "
      "target within 1 ms)\n",
      events.worst_gap, events_stalled.worst_gap,
      events.worst_gap > 0 ? events_stalled.worst_gap / events.worst_gap : 0.0);
  return 0;
}
