// Composition onto a real X server: what a window's visual shows reaches
// its X window (read back on an independent connection), with MIT-SHM or
// plain puts, and nothing is put again while nothing changed.
#include "d3d/screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "d3d/software.h"
#include "win32/model.h"
#include "win32/testing/xvfb.h"
#include "win32/x11.h"

namespace d3d {
namespace {

using namespace win32;

constexpr char16_t kClass[] = u"KivoScreenTestWindow";
LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    software::Reset();
    model::Reset();
    screen::UsePutImage(false);
    WNDCLASSW wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = kClass;
    RegisterClassW(&wc);
    std::string error;
    ASSERT_TRUE(xvfb.Start(error)) << error;
    peer = XOpenDisplay(nullptr);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(x11::Attach());

    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0};
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 1, D3D11_SDK_VERSION,
                                device.GetAddressOf(), nullptr, context.GetAddressOf()),
              S_OK);
    ComPtr<IDXGIDevice> dxgi;
    device.As(&dxgi);
    ComPtr<IDXGIAdapter> adapter;
    dxgi->GetAdapter(adapter.GetAddressOf());
    adapter->GetParent(uuidof<IDXGIFactory2>(), reinterpret_cast<void**>(factory.GetAddressOf()));
    DCompositionCreateDevice(dxgi.Get(), uuidof<IDCompositionDevice>(), reinterpret_cast<void**>(dcomp.GetAddressOf()));
    DXGI_SWAP_CHAIN_DESC1 scd;
    scd.Width = 64;
    scd.Height = 32;
    ASSERT_EQ(factory->CreateSwapChainForComposition(device.Get(), &scd, nullptr, swapChain.GetAddressOf()), S_OK);
  }
  void TearDown() override {
    visual.Reset();
    target.Reset();
    if (hwnd) DestroyWindow(hwnd);
    x11::Detach();
    if (peer) XCloseDisplay(peer);
    model::Reset();
  }

  // A page of two halves: left opaque red, right opaque blue.
  void Paint(std::uint32_t left, std::uint32_t right) {
    std::vector<std::uint32_t> page(64 * 32);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 64; ++x) page[y * 64 + x] = x < 32 ? left : right;
    ComPtr<ID3D11Texture2D> back;
    swapChain->GetBuffer(0, uuidof<ID3D11Texture2D>(), reinterpret_cast<void**>(back.GetAddressOf()));
    context->UpdateSubresource(back.Get(), 0, nullptr, page.data(), 64 * 4, 0);
    swapChain->Present(0, 0);
  }

  // Writes the whole page with `rect` filled in `colour`, and presents
  // only `rect` as changed (everything when none is given).
  void PaintRect(std::vector<std::uint32_t>& page, std::optional<RECT> rect, std::uint32_t colour) {
    const RECT r = rect.value_or(RECT{0, 0, 64, 32});
    for (LONG y = r.top; y < r.bottom; ++y)
      for (LONG x = r.left; x < r.right; ++x) page[y * 64 + x] = colour;
    ComPtr<ID3D11Texture2D> back;
    swapChain->GetBuffer(0, uuidof<ID3D11Texture2D>(), reinterpret_cast<void**>(back.GetAddressOf()));
    context->UpdateSubresource(back.Get(), 0, nullptr, page.data(), 64 * 4, 0);
    RECT dirty = r;
    DXGI_PRESENT_PARAMETERS params{rect ? 1u : 0u, rect ? &dirty : nullptr, nullptr, nullptr};
    swapChain->Present1(0, 0, &params);
  }

  // A window showing the right half of the page, as a stage slot at x 32.
  void Show() {
    hwnd = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOPMOST, kClass, u"slot", WS_POPUP, 50, 60, 32, 32, nullptr, nullptr,
                           nullptr, nullptr);
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    dcomp->CreateTargetForHwnd(hwnd, 1, target.GetAddressOf());
    dcomp->CreateVisual(visual.GetAddressOf());
    target->SetRoot(visual.Get());
    visual->SetContent(swapChain.Get());
    visual->SetOffsetX(-32.0f);
    visual->SetClip({32, 0, 64, 32});
    dcomp->Commit();
  }

  // The pixel the server has in our window at (x, y), alpha included.
  std::uint32_t OnServer(int x, int y) {
    ::Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(peer, DefaultRootWindow(peer), &root, &parent, &children, &count);
    std::uint32_t pixel = 0xDEADBEEF;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(peer, children[i], &a) || a.depth != 32 || a.map_state != IsViewable) continue;
      if (XImage* image = XGetImage(peer, children[i], x, y, 1, 1, AllPlanes, ZPixmap)) {
        pixel = static_cast<std::uint32_t>(XGetPixel(image, 0, 0));
        XDestroyImage(image);
      }
    }
    if (children) XFree(children);
    return pixel;
  }

  win32::testing::Xvfb xvfb;
  Display* peer = nullptr;
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ComPtr<IDXGIFactory2> factory;
  ComPtr<IDCompositionDevice> dcomp;
  ComPtr<IDXGISwapChain1> swapChain;
  ComPtr<IDCompositionTarget> target;
  ComPtr<IDCompositionVisual> visual;
  HWND hwnd = nullptr;
};

TEST_F(ScreenTest, TheSlotReachesTheWindowWithSharedMemoryAndOnlyWhenChanged) {
  // Puts for changes; the server's expose of the new window may come at any time.
  const auto changes = [] {
    const screen::Stats s = screen::GetStats();
    return s.shmPuts - s.redraws;
  };
  const screen::Stats before = screen::GetStats();
  Paint(0xFFFF0000u, 0xFF0000FFu);
  Show();
  ASSERT_TRUE(Eventually([&] { return OnServer(5, 5) == 0xFF0000FFu; }));
  EXPECT_EQ(OnServer(31, 31), 0xFF0000FFu);
  const screen::Stats first = screen::GetStats();
  EXPECT_GT(first.shmPuts, before.shmPuts);
  EXPECT_EQ(first.plainPuts, before.plainPuts);
  const int changed = changes();

  dcomp->Commit();  // nothing changed: nothing put
  dcomp->Commit();
  EXPECT_EQ(changes(), changed);

  Paint(0xFFFF0000u, 0x80008000u);  // half-transparent green, premultiplied
  EXPECT_TRUE(Eventually([&] { return OnServer(5, 5) == 0x80008000u; }));
  EXPECT_EQ(changes(), changed + 1);
}

TEST_F(ScreenTest, OnlyTheChangedPartOfTheSlotIsComposedAndPutFromTwoReusedPictures) {
  std::vector<std::uint32_t> page(64 * 32, 0xFF0000FFu);
  PaintRect(page, std::nullopt, 0xFF0000FFu);
  const int made = screen::GetStats().buffers;
  Show();
  ASSERT_TRUE(Eventually([&] { return OnServer(5, 5) == 0xFF0000FFu; }));
  const int buffers = screen::GetStats().buffers;
  EXPECT_EQ(buffers, made + 2);

  struct Case {
    std::optional<RECT> damage;  // page pixels
    std::optional<RECT> put;     // window pixels; none: nothing put
    std::uint32_t colour;
  };
  const Case cases[] = {
      {RECT{40, 4, 50, 8}, RECT{8, 4, 18, 8}, 0xFFFF0000u},       // inside the slot
      {RECT{0, 0, 32, 32}, std::nullopt, 0xFF00FF00u},            // another slot's part of the page
      {RECT{28, 10, 36, 12}, RECT{0, 10, 4, 12}, 0xFF00FF00u},    // across the clip's edge
      {RECT{60, 30, 64, 32}, RECT{28, 30, 32, 32}, 0x80800000u},  // the corner, half transparent
      {RECT{40, 4, 41, 5}, RECT{8, 4, 9, 5}, 0xFF123456u},        // one pixel, inside the first
      {std::nullopt, RECT{0, 0, 32, 32}, 0xFF0000FFu},            // no rectangles named: all
      {RECT{50, 20, 54, 22}, RECT{18, 20, 22, 22}, 0xFFFFFFFFu},  // after a whole one
  };
  for (const Case& c : cases) {
    // A put the server asks for (the new window's expose) may come at any
    // time and puts all: such a step is taken again.
    screen::Stats before, after;
    std::uint64_t requests = 0;
    for (int attempt = 0; attempt < 3 && (attempt == 0 || after.asked != before.asked); ++attempt) {
      before = screen::GetStats();
      requests = x11::RequestCount();
      PaintRect(page, c.damage, c.colour);
      after = screen::GetStats();
    }
    const RECT d = c.damage.value_or(RECT{0, 0, 64, 32});
    SCOPED_TRACE(::testing::Message() << "damage " << d.left << "," << d.top << " " << d.right << "," << d.bottom);
    if (!c.put) {
      EXPECT_EQ(after.shmPuts, before.shmPuts);
      EXPECT_EQ(x11::RequestCount(), requests);
      continue;
    }
    EXPECT_EQ(after.shmPuts, before.shmPuts + 1);
    EXPECT_EQ(after.lastPut.left, c.put->left);
    EXPECT_EQ(after.lastPut.top, c.put->top);
    EXPECT_EQ(after.lastPut.right, c.put->right);
    EXPECT_EQ(after.lastPut.bottom, c.put->bottom);
    EXPECT_EQ(after.pixelsPut - before.pixelsPut,
              std::uint64_t(c.put->right - c.put->left) * std::uint64_t(c.put->bottom - c.put->top));
    const LONG x = c.put->left, y = c.put->top;
    EXPECT_TRUE(Eventually([&] { return OnServer(x, y) == page[y * 64 + x + 32]; }));
  }
  EXPECT_EQ(screen::GetStats().buffers, buffers);

  // Each picture caught up on what changed while the other was shown: a
  // whole put of either shows the page as it is.
  for (int i = 0; i < 2; ++i) {
    screen::Redraw(hwnd);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        ASSERT_TRUE(Eventually([&] { return OnServer(x, y) == page[y * 64 + x + 32]; }))
            << i << ": " << x << "," << y << " " << std::hex << OnServer(x, y) << " " << page[y * 64 + x + 32];
    PaintRect(page, RECT{63, 0, 64, 1}, 0xFF000000u + i);
  }
}

TEST_F(ScreenTest, PlainPutsWhereSharedMemoryIsNotUsed) {
  screen::UsePutImage(true);
  const screen::Stats before = screen::GetStats();
  Paint(0xFFFF0000u, 0xFF00FF00u);
  Show();
  ASSERT_TRUE(Eventually([&] { return OnServer(10, 10) == 0xFF00FF00u; }));
  EXPECT_GT(screen::GetStats().plainPuts, before.plainPuts);
  EXPECT_EQ(screen::GetStats().shmPuts, before.shmPuts);
}

TEST_F(ScreenTest, AResizedWindowIsDrawnAgainAtItsNewSize) {
  Paint(0xFFFF0000u, 0xFF0000FFu);
  Show();
  ASSERT_TRUE(Eventually([&] { return OnServer(5, 5) == 0xFF0000FFu; }));
  // Wider than the clip: the rest of the window is transparent.
  SetWindowPos(hwnd, nullptr, 0, 0, 48, 32, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(Eventually([&] { return OnServer(40, 5) == 0u && OnServer(5, 5) == 0xFF0000FFu; }));
}

}  // namespace
}  // namespace d3d
