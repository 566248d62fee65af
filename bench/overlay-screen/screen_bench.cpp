// The overlay windows on a real X server (a private Xvfb): what one present
// costs until its pixels are in the window (MIT-SHM and plain puts, against
// a memcpy of the same bytes), the host's CPU with ten widgets at 60 frames
// a second, and the X requests a settled screen sends (the target is none).
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "d3d/screen.h"
#include "d3d/software.h"
#include "win32/model.h"
#include "win32/testing/xvfb.h"
#include "win32/x11.h"

namespace {

using namespace d3d;
using namespace win32;

constexpr char16_t kClass[] = u"KivoScreenBenchWindow";
LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// One stage: a page holding `count` slots of w × h in a row (wrapping at
// 2048), each shown by its own overlay window.
class Stage {
 public:
  Stage(int count, int w, int h) : w_(w), h_(h) {
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0};
    D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 1, D3D11_SDK_VERSION,
                      device_.GetAddressOf(), nullptr, context_.GetAddressOf());
    ComPtr<IDXGIDevice> dxgi;
    device_.As(&dxgi);
    ComPtr<IDXGIAdapter> adapter;
    dxgi->GetAdapter(adapter.GetAddressOf());
    ComPtr<IDXGIFactory2> factory;
    adapter->GetParent(uuidof<IDXGIFactory2>(), reinterpret_cast<void**>(factory.GetAddressOf()));
    DCompositionCreateDevice(dxgi.Get(), uuidof<IDCompositionDevice>(),
                             reinterpret_cast<void**>(dcomp_.GetAddressOf()));
    perRow_ = std::max(1, 2048 / w);
    pageW_ = std::min(count, perRow_) * w;
    pageH_ = (count + perRow_ - 1) / perRow_ * h;
    DXGI_SWAP_CHAIN_DESC1 scd;
    scd.Width = static_cast<UINT>(pageW_);
    scd.Height = static_cast<UINT>(pageH_);
    factory->CreateSwapChainForComposition(device_.Get(), &scd, nullptr, swapChain_.GetAddressOf());
    page_.assign(std::size_t(pageW_) * pageH_, 0);
    for (int i = 0; i < count; ++i) {
      HWND hwnd = CreateWindowExW(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOPMOST, kClass, u"w", WS_POPUP,
                                  (i % 4) * (w + 10), (i / 4) * (h + 10), w, h, nullptr, nullptr, nullptr, nullptr);
      ShowWindow(hwnd, SW_SHOWNOACTIVATE);
      Window win{hwnd, {}, {}};
      dcomp_->CreateTargetForHwnd(hwnd, 1, win.target.GetAddressOf());
      dcomp_->CreateVisual(win.visual.GetAddressOf());
      win.target->SetRoot(win.visual.Get());
      win.visual->SetContent(swapChain_.Get());
      const float x = static_cast<float>((i % perRow_) * w), y = static_cast<float>((i / perRow_) * h);
      win.visual->SetOffsetX(-x);
      win.visual->SetOffsetY(-y);
      win.visual->SetClip({x, y, x + static_cast<float>(w), y + static_cast<float>(h)});
      windows_.push_back(std::move(win));
    }
    dcomp_->Commit();
  }
  ~Stage() {
    for (Window& w : windows_) {
      w.visual.Reset();
      w.target.Reset();
      DestroyWindow(w.hwnd);
    }
  }

  // A new frame: every pixel of the page changes.
  void Frame() {
    ++frame_;
    std::fill(page_.begin(), page_.end(), 0xFF000000u | (frame_ * 0x010203u & 0xFFFFFFu));
    ComPtr<ID3D11Texture2D> back;
    swapChain_->GetBuffer(0, uuidof<ID3D11Texture2D>(), reinterpret_cast<void**>(back.GetAddressOf()));
    context_->UpdateSubresource(back.Get(), 0, nullptr, page_.data(), static_cast<UINT>(pageW_) * 4, 0);
    swapChain_->Present(0, 0);
  }
  void Commit() { dcomp_->Commit(); }
  std::size_t WindowBytes() const { return std::size_t(w_) * h_ * 4 * windows_.size(); }
  HWND First() const { return windows_.front().hwnd; }

 private:
  struct Window {
    HWND hwnd;
    ComPtr<IDCompositionTarget> target;
    ComPtr<IDCompositionVisual> visual;
  };
  int w_, h_, perRow_ = 1, pageW_ = 1, pageH_ = 1;
  std::uint32_t frame_ = 0;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<IDCompositionDevice> dcomp_;
  ComPtr<IDXGISwapChain1> swapChain_;
  std::vector<std::uint32_t> page_;
  std::vector<Window> windows_;
};

void PresentToScreen(benchmark::State& state, bool plain) {
  screen::UsePutImage(plain);
  Stage stage(1, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) stage.Frame();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stage.WindowBytes()));
  screen::UsePutImage(false);
}

void BM_PresentToScreenShm(benchmark::State& state) { PresentToScreen(state, false); }
void BM_PresentToScreenPlain(benchmark::State& state) { PresentToScreen(state, true); }
BENCHMARK(BM_PresentToScreenShm)->Args({300, 150})->Args({1024, 512})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresentToScreenPlain)->Args({300, 150})->Args({1024, 512})->Unit(benchmark::kMicrosecond);

// The baseline: copying one window's bytes once.
void BM_MemcpyBaseline(benchmark::State& state) {
  const std::size_t bytes = std::size_t(state.range(0)) * state.range(1) * 4;
  std::vector<std::uint8_t> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpyBaseline)->Args({300, 150})->Args({1024, 512})->Unit(benchmark::kMicrosecond);

// Ten 300 × 150 widgets, every frame new: the process's CPU per frame, and
// what that is at 60 frames a second.
double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_TenWidgetsFrame(benchmark::State& state) {
  Stage stage(10, 300, 150);
  const double start = ProcessCpuSeconds();
  for (auto _ : state) stage.Frame();
  const double perFrame = (ProcessCpuSeconds() - start) / static_cast<double>(state.iterations());
  state.counters["cpu_percent_at_60fps"] = perFrame * 60.0 * 100.0;
}
BENCHMARK(BM_TenWidgetsFrame)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// A settled screen: commits with nothing changed and repeated no-op
// positioning for a second of work; requests sent per second of it.
void BM_SettledScreenRequests(benchmark::State& state) {
  Stage stage(10, 300, 150);
  stage.Frame();
  SetWindowPos(stage.First(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // Settled once the count stands still: the server's echoes have been read.
  std::uint64_t before = x11::RequestCount();
  for (int still = 0, rounds = 0; still < 40 && rounds < 6000; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::uint64_t now = x11::RequestCount();
    still = now == before ? still + 1 : 0;
    before = now;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    stage.Commit();
    SetWindowPos(stage.First(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    model::Pump();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["x_requests_per_second"] = static_cast<double>(x11::RequestCount() - before) / seconds;
}
BENCHMARK(BM_SettledScreenRequests)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  win32::testing::Xvfb xvfb;
  std::string error;
  if (!xvfb.Start(error)) {
    std::fprintf(stderr, "overlay_screen_bench: %s\n", error.c_str());
    return 1;
  }
  WNDCLASSW wc;
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = kClass;
  RegisterClassW(&wc);
  win32::x11::Session display;
  if (!display.attached()) {
    std::fprintf(stderr, "overlay_screen_bench: no display\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
