// The stage on the real windowless browser: paint → present latency and host
// CPU per presented frame with a page animating at 60 fps, in each handover
// mode, and the frames presented while the page is idle (target 0). The page
// writes the wall-clock milliseconds of each frame into its first pixels, four
// bits a colour channel so that colour rounding cannot change them, and a
// frame's latency is read off the presented pixels. Starts its own Xvfb when
// no display is set.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "browser_stage.h"
#include "cef/cef.h"
#include "cef_host.h"
#include "d3d/software.h"
#include "gpu_device.h"
#include "overlay_window.h"
#include "text.h"
#include "win32/testing/xvfb.h"

namespace kivo::overlay_host {
namespace {

namespace fs = std::filesystem;

constexpr char kAnimatedPage[] = R"html(<!doctype html><body style="margin:0;background:transparent">
<canvas id="c" width="320" height="180"></canvas><script>
const g = document.getElementById("c").getContext("2d");
function frame() {
  const t = Date.now() % 16777216;
  const n = (i) => ((t >> (4 * i)) & 15) * 16 + 8;
  g.fillStyle = `rgb(${n(5)},${n(4)},${n(3)})`;
  g.fillRect(0, 0, 4, 4);
  g.fillStyle = `rgb(${n(2)},${n(1)},${n(0)})`;
  g.fillRect(4, 0, 4, 4);
  g.fillStyle = `hsl(${t % 360},80%,50%)`;
  g.fillRect(10, 10, 300, 160);
  requestAnimationFrame(frame);
}
frame();
</script>)html";

constexpr char kIdlePage[] = R"html(<!doctype html><body style="margin:0;background:transparent">
<div style="width:300px;height:160px;background:rgba(16,20,24,0.85)">idle</div>)html";

// A display for the browser: the one set, or a private Xvfb.
class Display {
 public:
  Display() {
    std::string error;
    if (!std::getenv("DISPLAY") && !xvfb_.Start(error, 1280, 1024))
      std::fprintf(stderr, "no display: %s\n", error.c_str());
  }

 private:
  win32::testing::Xvfb xvfb_;
};

double ProcessCpuMs() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

long long WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The runtime with a web root holding both pages; one per process.
struct Runtime {
  Runtime() {
    root = fs::temp_directory_path() / ("kivo-browser-bench-" + std::to_string(getpid()));
    fs::create_directories(root / "bin");
    fs::create_directories(root / "web/stage");
    std::ofstream(root / "bin" / kHelperFileName);
    std::ofstream(root / "web/stage/animated.html") << kAnimatedPage;
    std::ofstream(root / "web/stage/idle.html") << kIdlePage;
    host = {Utf8ToUtf16((root / "bin").string()), Utf8ToUtf16((root / "web").string()),
            Utf8ToUtf16((root / "cache").string()), 50123, false};
    ready = runtime.Initialize(host);
  }
  ~Runtime() {
    runtime.Shutdown(1);
    ReleaseGpuDevice();
    fs::remove_all(root);
  }
  Display display;
  fs::path root;
  Host host;
  CefHost runtime;
  bool ready = false;
};

Runtime& GetRuntime() {
  static Runtime runtime;
  return runtime;
}

// One shown window on a stage opened with the page and handover mode.
struct Stage {
  Stage(const char* page, const char* mode) {
    setenv("KIVO_OVERLAY_HANDOVER", mode, 1);
    WidgetSpec spec = ParseWidgetSpec({{"instance", "a"}, {"widget", "a"}, {"width", 320}, {"height", 180}});
    window = std::make_unique<OverlayWindow>(spec);
    window->Create();
    window->FitTo({0, 0, 1920, 1080});
    window->Show();
    stage = std::make_unique<BrowserStage>();
    opened = stage->Open({window.get()}, std::string("kivo-widget://stage/") + page);
  }
  ~Stage() {
    stage.reset();
    window.reset();
    unsetenv("KIVO_OVERLAY_HANDOVER");
  }
  // The milliseconds stamped into the shown frame, or -1 before the page drew.
  long long Stamp() const {
    const d3d::software::Image px = d3d::software::Compose(window->hwnd(), 8, 1);
    if ((px.At(0, 0) >> 24) != 0xFF) return -1;
    long long stamp = 0;
    for (const std::uint32_t argb : {px.At(0, 0), px.At(4, 0)})
      for (const int shift : {16, 8, 0}) stamp = stamp << 4 | ((argb >> shift) & 0xFF) >> 4;
    return stamp;
  }
  // Waits (at most 5 s) for a present after the given count; false on time-out.
  bool NextPresent(std::uint64_t after) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stage->presented() <= after) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  std::unique_ptr<OverlayWindow> window;
  std::unique_ptr<BrowserStage> stage;
  bool opened = false;
};

void BM_PaintToPresent(benchmark::State& state, const char* mode) {
  if (!GetRuntime().ready) return state.SkipWithError("the browser runtime did not start (no display?)");
  Stage s("animated.html", mode);
  if (!s.opened || !s.NextPresent(0)) return state.SkipWithError("the stage never presented");
  for (int i = 0; i < 600 && s.Stamp() < 0; ++i) s.NextPresent(s.stage->presented());
  double latencySum = 0;
  std::int64_t frames = 0;
  const double cpuStart = ProcessCpuMs();
  for (auto _ : state) {
    const std::uint64_t before = s.stage->presented();
    if (!s.NextPresent(before)) return state.SkipWithError("presents stopped");
    const long long stamp = s.Stamp();
    if (stamp < 0) return state.SkipWithError("the page stopped drawing");
    latencySum += static_cast<double>((WallMs() - stamp) & 0xFFFFFF);
    frames += static_cast<std::int64_t>(s.stage->presented() - before);
  }
  state.counters["latency_ms"] = latencySum / static_cast<double>(state.iterations());
  state.counters["host_cpu_ms_per_frame"] = (ProcessCpuMs() - cpuStart) / static_cast<double>(frames);
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK_CAPTURE(BM_PaintToPresent, pixels, "pixels")->Iterations(240)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PaintToPresent, shared, "shared")->Iterations(240)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PaintToPresent, shared_waited, "shared-waited")->Iterations(240)->Unit(benchmark::kMillisecond);

void BM_IdleFrames(benchmark::State& state) {
  if (!GetRuntime().ready) return state.SkipWithError("the browser runtime did not start (no display?)");
  Stage s("idle.html", "pixels");
  if (!s.opened || !s.NextPresent(0)) return state.SkipWithError("the stage never presented");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::uint64_t idle = 0;
  for (auto _ : state) {
    const std::uint64_t before = s.stage->presented();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idle += s.stage->presented() - before;
  }
  state.counters["idle_frames"] = static_cast<double>(idle);
}
BENCHMARK(BM_IdleFrames)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kivo::overlay_host

int main(int argc, char** argv) {
  // Before any thread: the browser engine's environment.
  cef::CefPrepareEnvironment();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
