// Answer time of the overlay service's bound calls while the hub publishes at
// 60 Hz and a host is attached: once with a host that reads everything, once
// with a host that stops reading. With the frozen host a call may wait for one
// write bound (then the host is killed), never longer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/logger.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/live/hub.h"
#include "pkg/overlays/service.h"
#include "pkg/overlays/testing/pages.h"

namespace {

using namespace kivo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 300;
constexpr auto kWriteBound = 500ms;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Run(const char* label, const char* mode) {
  base::testing::ScratchDir pages("kivo-bench-pages"), cache("kivo-bench-cache");
  overlays::testing::WritePages(pages.path());
  ::setenv("KIVO_OVERLAY_HOST", KIVO_SOURCE_DIR "/kivo-desktop/pkg/overlays/testing/standin_host.py", 1);
  ::setenv("KIVO_STANDIN_MODE", mode, 1);
  auto hub = live::NewHub();
  overlays::Options options;
  options.Hub = hub;
  options.Logger = base::NullLogger();
  options.WebFiles = base::NewFolderTree(pages.path());
  options.CacheDir = options.LogDir = cache.path();
  options.HostLimits = {.Write = kWriteBound, .Shutdown = kWriteBound};
  auto service = overlays::Service::New(std::move(options));
  if (!service) {
    std::printf("%s: %s\n", label, service.error().message().c_str());
    return;
  }
  (*service)->Start();
  std::jthread publisher([&](std::stop_token stop) {
    live::Frame frame;
    for (auto next = Clock::now(); !stop.stop_requested();) {
      next += 16667us;
      std::this_thread::sleep_until(next);
      frame.SessionTime += 1.0 / 60;
      hub->Publish(frame);
    }
  });
  // The state read below tells whether the service came up.
  (void)(*service)->SetEnabled(true);
  (void)(*service)->SetEditMode(true);
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if ((*service)->GetState().value().Status == "running") break;
  }
  // Each edit-mode call sends the host its configuration: the write path.
  std::vector<double> ms;
  for (int i = 0; i < kCalls; ++i) {
    auto start = Clock::now();
    (void)(*service)->SetEditMode(true);  // timed, not checked
    ms.push_back(Millis(Clock::now() - start));
  }
  publisher.request_stop();
  publisher.join();
  (*service)->Stop();
  std::sort(ms.begin(), ms.end());
  std::printf("%-14s calls=%d p50=%.3f ms p99=%.3f ms max=%.3f ms (write bound %.0f ms)\n", label, kCalls,
              ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), Millis(kWriteBound));
}

}  // namespace

int main() {
  Run("reading host", "");
  Run("frozen host", "stall");
  return 0;
}
