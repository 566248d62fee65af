// The overlay host with a stage that paints each widget's slot in a solid
// colour (its settings' "color", "#RRGGBB", and "alpha"), for the on-screen tests: the
// windows, stacking, tracking and composition are the real host's; only the
// page is replaced, so the pixels on screen show where each widget went.
#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "browser_runtime.h"
#include "gpu_device.h"
#include "host_main.h"
#include "overlay_window.h"
#include "stage.h"
#include "stage_layout.h"
#include "text.h"
#include "win32/x11.h"

namespace kivo::overlay_host {
namespace {

using namespace d3d;

// BGRA, premultiplied by the settings' "alpha" (0-255, opaque without).
std::uint32_t ColourOf(const OverlayWindow& window) {
  const auto& settings = window.spec().settings;
  std::uint32_t rgb = 0x00C000, alpha = 255;
  if (settings.is_object() && settings.contains("color") && settings["color"].is_string()) {
    const std::string text = settings["color"].get<std::string>();
    // A string of another length, or without the '#', leaves the default colour.
    if (text.size() == 7 && text[0] == '#') rgb = static_cast<std::uint32_t>(std::stoul(text.substr(1), nullptr, 16));
  }
  if (settings.is_object() && settings.contains("alpha") && settings["alpha"].is_number_integer())
    alpha = static_cast<std::uint32_t>(std::clamp(settings["alpha"].get<int>(), 0, 255));
  // Adding 127 rounds to nearest: 192 at alpha 128 is 24576 / 255, about 96.4, and gives 96.
  const auto premultiply = [alpha](std::uint32_t c) { return (c * alpha + 127) / 255; };
  return alpha << 24 | premultiply(rgb >> 16 & 0xFF) << 16 | premultiply(rgb >> 8 & 0xFF) << 8 |
         premultiply(rgb & 0xFF);
}

// Opening, a window's onChanged and new settings all end in Layout, which repaints the whole page
// on the CPU and uploads it; nothing is updated in part.
class PaintingStage final : public Stage {
 public:
  ~PaintingStage() override {
    // The callbacks hold this stage's address, so they go before it does; the windows must
    // therefore outlive the stage.
    for (OverlayWindow* w : windows_) w->onChanged = nullptr;
    if (GpuDevice* gpu = CurrentGpuDevice()) {
      std::lock_guard lock(gpu->lock);
      swapChain_.Reset();
    }
  }
  bool Open(const std::vector<OverlayWindow*>& windows, const std::string&) override {
    if (!GetGpuDevice()) return false;
    windows_ = windows;
    for (OverlayWindow* w : windows_) w->onChanged = [this] { Layout(); };
    Layout();
    return true;
  }
  bool Failed() const override { return false; }
  // The colour is read from the settings at each layout, so laying out again is the whole update.
  void SendSettings(OverlayWindow&) override { Layout(); }

 private:
  void Layout() {
    GpuDevice* gpu = GetGpuDevice();
    if (!gpu) return;
    std::vector<SlotRequest> requests;
    // The slots of the last packing go along for NeedsPacking to compare; before the first packing
    // there are none.
    for (std::size_t i = 0; i < windows_.size(); ++i)
      requests.push_back({windows_[i]->pixelWidth(), windows_[i]->pixelHeight(),
                          i < packing_.slots.size() ? std::optional(packing_.slots[i]) : std::nullopt});
    if (NeedsPacking(requests)) packing_ = PackSlots(requests);
    std::lock_guard lock(gpu->lock);
    const auto w = static_cast<UINT>(packing_.width), h = static_cast<UINT>(packing_.height);
    if (!swapChain_) {
      DXGI_SWAP_CHAIN_DESC1 desc;
      desc.Width = w;
      desc.Height = h;
      if (FAILED(gpu->factory->CreateSwapChainForComposition(gpu->device.Get(), &desc, nullptr,
                                                             swapChain_.ReleaseAndGetAddressOf())))
        return;
    } else if (FAILED(swapChain_->ResizeBuffers(0, w, h, DXGI_FORMAT_UNKNOWN, 0))) {
      return;
    }
    // Zero is transparent in premultiplied BGRA, so the gaps between slots show nothing. Rows are
    // w pixels with no padding, hence the pitch of w * 4 below.
    std::vector<std::uint32_t> page(std::size_t{w} * h, 0);
    for (std::size_t i = 0; i < windows_.size(); ++i) {
      // On a page 604 wide, the second row of a slot at (304, 0) starts at 604 + 304 = 908.
      const SlotRect& slot = packing_.slots[i];
      for (int y = 0; y < windows_[i]->pixelHeight(); ++y)
        std::fill_n(page.begin() + (std::size_t(slot.y) + y) * w + slot.x, windows_[i]->pixelWidth(),
                    ColourOf(*windows_[i]));
    }
    ComPtr<ID3D11Texture2D> target;
    if (FAILED(swapChain_->GetBuffer(0, uuidof<ID3D11Texture2D>(), reinterpret_cast<void**>(target.GetAddressOf()))))
      return;
    gpu->context->UpdateSubresource(target.Get(), 0, nullptr, page.data(), w * 4, 0);
    swapChain_->Present(0, 0);
    // Hidden windows are painted too but bound only by a layout that finds them shown.
    for (std::size_t i = 0; i < windows_.size(); ++i)
      if (windows_[i]->shown()) windows_[i]->BindToStage(swapChain_.Get(), packing_.slots[i].x, packing_.slots[i].y);
    // One commit after the loop puts all the windows' new places in effect together.
    gpu->composition->Commit();
  }

  std::vector<OverlayWindow*> windows_;
  Packing packing_;
  ComPtr<IDXGISwapChain1> swapChain_;
};

}  // namespace
}  // namespace kivo::overlay_host

int main(int argc, char** argv) {
  using namespace kivo::overlay_host;
  // A write to a closed pipe or socket then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::u16string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Utf8ToUtf16(argv[i]));
  win32::x11::Session display;
  if (!display.attached()) return 3;
  // RunHost gets pointers to these locals, which live until it has returned.
  NoBrowserRuntime runtime;
  HostServices services;
  services.runtime = &runtime;
  services.stageFactory = [] { return std::make_unique<PaintingStage>(); };
  return RunHost(args, services);
}
