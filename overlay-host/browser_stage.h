// The stage as the embedded browser renders it: one windowless page that
// draws every widget, its frames handed over into one composition swapchain
// whose slots the overlay windows show, the mouse forwarded back into the
// page. Open, Close, Layout, SendSettings and ForwardPointer run on the main
// thread; the client's callbacks and the present paths on the runtime's UI
// thread. Locks nest client → stage → GPU device.
//
// A new layout reaches the page some frames after it is sent, so the
// windows keep showing their slots' old places, and pointers keep going
// there, until a frame whose mark names the new layout is handed over; then
// every window moves at once, with that frame's pixels. A page that does not
// mark its frames has each layout taken at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cef/cef.h"
#include "changed_area.h"
#include "d3d/d3d11.h"
#include "gpu_device.h"
#include "overlay_window.h"
#include "pkg/base/mutex.h"
#include "stage.h"
#include "stage_layout.h"

namespace kivo::overlay_host {

enum class HandoverKind { kPixels = 0, kShared = 1, kSharedWaited = 2 };
struct HandoverChoice {
  HandoverKind mode = HandoverKind::kPixels;
  std::string reason;
  bool forced = false;
};
// From KIVO_OVERLAY_HANDOVER, the pixels fallback and hardware scheduling.
HandoverChoice HandoverMode();

class BrowserStage final : public Stage {
 public:
  // With a folder, each shown window's picture is written there as
  // "<instance>.png" after every present.
  explicit BrowserStage(std::string frameDumpDir = {});
  ~BrowserStage() override;
  bool Open(const std::vector<OverlayWindow*>& windows, const std::string& url) override;
  bool Failed() const override { return fallback_.load(); }
  void SendSettings(OverlayWindow& window) override;
  Page Poll() override;
  void Close();
  void Layout();
  void ForwardPointer(OverlayWindow& window, OverlayWindow::PointerEvent event, std::int32_t x, std::int32_t y,
                      bool held);

  struct Slot {
    OverlayWindow* window = nullptr;
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Slot&) const = default;
  };
  class Client;

  // Called by the client on the UI thread with its lock held.
  // Copies the paint's damaged part that the windows show.
  void PresentPixels(const void* buffer, int width, int height, const std::vector<cef::CefRect>& dirty);
  void PresentShared(void* handle);
  // Called by the client when the page says it marks its frames; until then
  // every frame is taken to show the last layout sent.
  void MarkedFrames();
  // Called by the client when the page's process ended, before the page is
  // loaded anew: the windows take the last layout sent at once, and frames
  // count as unmarked until the new document says it marks them.
  void NewDocument();
  // Called by the client after a present, with only its own lock held.
  void DumpFrames();
  // What the client does when the page's process ended: reload the page
  // after `delay` (0: at once); nothing, as the end is the last one's still
  // (nothing of the page ran since: a reload's renderer the engine could not
  // start, which Poll finds lost); or give the page up, as it ended too often.
  struct PageEnd {
    enum class Kind { kReload, kSame, kGivenUp } kind = Kind::kReload;
    std::chrono::seconds delay{0};
  };
  // Called by the client, with its lock held, when the page's process ended.
  PageEnd PageEnded();
  // Called by the client, with its lock held, for each query of the page.
  void Answered();

  std::uint64_t presented() const;
  // The rectangles the last present changed, in page pixels.
  std::vector<d3d::RECT> lastChanged() const;
  // The slots the windows show, those of the last layout a frame showed.
  std::vector<Slot> slots() const;
  // The number of that layout, and of the last one sent.
  std::uint32_t shownLayout() const;
  std::uint32_t sentLayout() const;
  d3d::ComPtr<d3d::IDXGISwapChain1> swapChain() const;

 private:
  friend class Client;
  d3d::ComPtr<d3d::ID3D11Texture2D> OpenSharedTexture(void* handle);
  void CopyWatchdog();
  // Binds every shown window to its slot of slots_, and one without a slot
  // to nothing. With mu_ and the GPU lock held.
  void BindWindows();
  // Takes the layout a frame's mark names when it is one sent since; false
  // when the frame shows neither it nor the layout shown. With mu_ held;
  // `moved` tells whether the windows' slots are new.
  bool TakeLayoutOf(std::optional<std::uint32_t> mark, bool& moved);
  // The swapchain the windows move onto with such a frame. With mu_ and the
  // GPU lock held.
  void MoveToNewSwapChain(GpuDevice& gpu);
  // What a shown window's slot shows of the page, in page pixels: the size
  // the page was last told, which a window resized since may not have yet.
  d3d::RECT ShownRect(const Slot& slot) const;
  // The damage's parts inside shown windows, in page pixels.
  std::vector<d3d::RECT> ShownParts(const std::vector<cef::CefRect>& dirty) const;
  // Of those, the rectangles whose pixels differ from the last frame's.
  std::vector<d3d::RECT> ChangedParts(const std::uint8_t* pixels, int width, int height,
                                      const std::vector<cef::CefRect>& dirty);

  std::vector<OverlayWindow*> windows_;
  const std::string frameDumpDir_;
  mutable base::Mutex mu_;
  std::vector<Slot> slots_;
  // A layout sent and not yet seen in a frame, oldest first; the view and the
  // swapchain cover its page and the shown one's until a frame shows it.
  struct Sent {
    std::uint32_t number = 0;
    std::vector<Slot> slots;
    std::int32_t pageWidth = 1, pageHeight = 1;
  };
  std::deque<Sent> sent_;
  std::uint32_t sentNumber_ = 0, shownNumber_ = 0;
  Extent sentPage_, shownPage_;
  bool marked_ = false;
  // A frame was passed over: the next one is looked at whole.
  bool passedOver_ = false;
  d3d::ComPtr<d3d::IDXGISwapChain1> swapChain_;
  std::uint32_t swapWidth_ = 0, swapHeight_ = 0;
  cef::CefRefPtr<Client> client_;
  cef::CefRefPtr<cef::CefBrowser> browser_;
  bool hidden_ = true;
  // The page's renderer: when it last ended, recently; the reload due; when
  // the page was last loaded, and whether it asked anything since.
  std::deque<std::chrono::steady_clock::time_point> ended_;
  std::optional<std::chrono::steady_clock::time_point> reloadAt_;
  std::chrono::steady_clock::time_point loadedAt_;
  bool answered_ = false, givenUp_ = false, toldGivenUp_ = false;
  std::uint64_t presented_ = 0;
  std::vector<d3d::RECT> lastChanged_;
  std::map<OverlayWindow*, ChangedArea> changedAreas_;
  int wholeCopies_ = 0;
  HandoverKind mode_ = HandoverKind::kPixels;
  bool watchdogArmed_ = false;
  std::int32_t copies_ = 0, slowCopies_ = 0;
  std::atomic<bool> fallback_{false};
  std::atomic<std::int32_t> pageWidth_{1}, pageHeight_{1};
  struct Cached {
    d3d::HANDLE handle;
    d3d::ComPtr<d3d::ID3D11Texture2D> texture;
  };
  std::vector<Cached> shared_;
};

}  // namespace kivo::overlay_host
