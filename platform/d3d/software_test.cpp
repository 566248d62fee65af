/*
 * Drives the software device through the ordinary D3D11, DXGI and DirectComposition calls and
 * compares results, counters and pixels with expected values. Pixel checks follow one path: fill a
 * texture, copy or upload it into a swap chain's back buffer, present, hang the swap chain on a
 * window's visual, commit, then read the window with Compose. Injected failures, counters and the
 * window model are shared by the whole process, so the fixture resets them before a test starts.
 * Two helpers, Composed and Shown, wrap the later part of that path, and Shown ends by calling
 * Composed.
 */
#include "d3d/software.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "win32/model.h"

namespace d3d {
namespace {

class SoftwareTest : public ::testing::Test {
 protected:
  // Runs before the test body. A failure set by one test stays in force until Reset, so without
  // this call it would break device creation in the next.
  void SetUp() override {
    software::Reset();
    win32::model::Reset();
  }
};

TEST_F(SoftwareTest, CreationStepsFailWithTheInjectedResult) {
  // Only the hardware step fails, so the WARP call below must still succeed: failures are kept per
  // step, not for device creation as a whole.
  software::Fail(software::Step::HardwareDevice, E_OUTOFMEMORY);
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1};
  ComPtr<ID3D11Device> device;
  EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 1, D3D11_SDK_VERSION,
                              device.GetAddressOf(), nullptr, nullptr),
            E_OUTOFMEMORY);
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, levels, 1, D3D11_SDK_VERSION,
                              device.GetAddressOf(), nullptr, nullptr),
            S_OK);
  ComPtr<IDXGIDevice> dxgi;
  ASSERT_EQ(device.As(&dxgi), S_OK);
  ComPtr<IDXGIAdapter> adapter;
  ASSERT_EQ(dxgi->GetAdapter(adapter.GetAddressOf()), S_OK);
  DXGI_ADAPTER_DESC desc;
  adapter->GetDesc(&desc);
  EXPECT_EQ(std::u16string(desc.Description), software::kWarpAdapterName);
  // The device already exists here. The failure applies to the later request for the ID3D11Device1
  // interface, which shows that injection reaches queries on living objects too.
  software::Fail(software::Step::Device1, E_NOINTERFACE);
  ComPtr<ID3D11Device1> device1;
  EXPECT_EQ(device.As(&device1), E_NOINTERFACE);
}

TEST_F(SoftwareTest, DeviceCreationRecordsItsArgumentsAndRefusesWhatTheSystemRefuses) {
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1};
  // Its address serves only as a non-null pointer for the adapter and module arguments. Both rows
  // that use it expect E_INVALIDARG.
  int stand = 0;
  void* some = &stand;
  // The first row is the accepted call, and the others each change one argument from it, so a
  // refusal can be traced to that argument.
  struct Case {
    const char* name;
    void* adapter;
    void* module;
    const D3D_FEATURE_LEVEL* levels;
    UINT count;
    UINT sdk;
    HRESULT result;
  } cases[] = {
      {"plain", nullptr, nullptr, levels, 2, D3D11_SDK_VERSION, S_OK},
      {"an adapter with a driver type", some, nullptr, levels, 2, D3D11_SDK_VERSION, E_INVALIDARG},
      {"a software module", nullptr, some, levels, 2, D3D11_SDK_VERSION, E_INVALIDARG},
      {"a count without levels", nullptr, nullptr, nullptr, 2, D3D11_SDK_VERSION, E_INVALIDARG},
      {"another SDK version", nullptr, nullptr, levels, 2, D3D11_SDK_VERSION + 1, E_INVALIDARG},
  };
  // Filled in call order, refused calls included, because recording must not depend on whether the
  // device was created.
  std::vector<software::DeviceRequest> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<ID3D11Device> device;
    D3D_FEATURE_LEVEL got{};
    EXPECT_EQ(D3D11CreateDevice(c.adapter, D3D_DRIVER_TYPE_HARDWARE, c.module, 0x22, c.levels, c.count, c.sdk,
                                device.GetAddressOf(), &got, nullptr),
              c.result);
    // A refused call must leave the out pointer null, and an accepted one must set it.
    EXPECT_EQ(device.Get() != nullptr, c.result == S_OK);
    // The row with a count of 2 but null levels is expected as an empty list, so the recorder must
    // not read through the null pointer. The last three flags say that the level and device
    // outputs were given and the context output was not.
    want.push_back({c.adapter != nullptr, D3D_DRIVER_TYPE_HARDWARE, c.module != nullptr, 0x22,
                    c.levels ? std::vector<D3D_FEATURE_LEVEL>(levels, levels + 2) : std::vector<D3D_FEATURE_LEVEL>(),
                    c.sdk, true, true, false});
  }
  EXPECT_EQ(software::DeviceRequests(), want);
  software::Reset();
  EXPECT_TRUE(software::DeviceRequests().empty());
}

TEST_F(SoftwareTest, CompositorShowsTheClippedSlotOfThePresentedBuffer) {
  // Taken before the inner scope opens. The smart pointers inside release at its closing brace, so
  // the count at the end must be back at this number.
  const int before = software::GetStats().liveObjects;
  {
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
    // Null levels with a count of 0 is valid, unlike null levels with a count of 2.
    ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                device.GetAddressOf(), nullptr, context.GetAddressOf()),
              S_OK);
    ComPtr<IDXGIDevice> dxgi;
    ASSERT_EQ(device.As(&dxgi), S_OK);
    ComPtr<IDXGIFactory2> factory;
    ComPtr<IDXGIAdapter> adapter;
    dxgi->GetAdapter(adapter.GetAddressOf());
    ASSERT_EQ(adapter->GetParent(uuidof<IDXGIFactory2>(), reinterpret_cast<void**>(factory.GetAddressOf())), S_OK);
    DXGI_SWAP_CHAIN_DESC1 scd;
    scd.Width = 8;
    scd.Height = 4;
    ComPtr<IDXGISwapChain1> swapChain;
    ASSERT_EQ(factory->CreateSwapChainForComposition(device.Get(), &scd, nullptr, swapChain.GetAddressOf()), S_OK);

    // Left half red, right half half-transparent green (premultiplied).
    std::vector<std::uint8_t> pixels(8 * 4 * 4);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) {
        // Rows are packed at 4 bytes a pixel in B, G, R, A order: pixel (5, 1) starts at byte (1 *
        // 8 + 5) * 4 = 52.
        std::uint8_t* p = &pixels[(y * 8 + x) * 4];
        if (x < 4)
          p[2] = 255, p[3] = 255;
        else
          p[1] = 128, p[3] = 128;
      }
    ComPtr<ID3D11Texture2D> back;
    ASSERT_EQ(swapChain->GetBuffer(0, uuidof<ID3D11Texture2D>(), reinterpret_cast<void**>(back.GetAddressOf())), S_OK);
    context->UpdateSubresource(back.Get(), 0, nullptr, pixels.data(), 8 * 4, 0);
    swapChain->Present(0, 0);

    ComPtr<IDCompositionDevice> dcomp;
    ASSERT_EQ(DCompositionCreateDevice(dxgi.Get(), uuidof<IDCompositionDevice>(),
                                       reinterpret_cast<void**>(dcomp.GetAddressOf())),
              S_OK);
    // The window is half as wide as the swap chain, so the offset below decides which half can be
    // seen.
    win32::HWND hwnd = win32::model::CreateForeignWindow({.title = u"w", .rect = {0, 0, 4, 4}});
    ComPtr<IDCompositionTarget> target;
    ComPtr<IDCompositionVisual> visual;
    ASSERT_EQ(dcomp->CreateTargetForHwnd(hwnd, 1, target.GetAddressOf()), S_OK);
    ASSERT_EQ(dcomp->CreateVisual(visual.GetAddressOf()), S_OK);
    target->SetRoot(visual.Get());
    visual->SetContent(swapChain.Get());
    // Moves buffer column 4 to window column 0, which brings the green half into view.
    visual->SetOffsetX(-4.0f);
    // The clip is in the visual's own coordinates, before the offset, and its right edge is
    // exclusive. Columns 4 to 6 land on window columns 0 to 2, while column 7, at window column 3,
    // is cut away.
    visual->SetClip({4, 0, 7, 4});
    EXPECT_EQ(software::Compose(hwnd, 4, 4).At(0, 0), 0u);  // nothing until committed
    dcomp->Commit();
    software::Image image = software::Compose(hwnd, 4, 4);
    // The value packs alpha in the top byte, then red, green and blue: alpha 0x80 and green 0x80,
    // still premultiplied.
    EXPECT_EQ(image.At(0, 0), 0x80008000u);
    EXPECT_EQ(image.At(3, 0), 0u);  // outside the clip

    const std::string path = (std::filesystem::temp_directory_path() / "kivo_d3d_test.png").string();
    ASSERT_TRUE(software::WritePng(path, image));
    std::ifstream in(path, std::ios::binary);
    // The empty braces make a default iterator, which marks the end of the stream, so the whole
    // file is read.
    std::vector<unsigned char> png((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    // 33 bytes are the PNG signature and the IHDR chunk; 12 are the length, type and checksum that
    // any chunk carries. The reads below rely on this minimum.
    ASSERT_GT(png.size(), 33u + 12u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    // The IDAT chunk inflates to 4 rows of a filter byte and 4 RGBA pixels.
    const std::size_t idat = 8 + 25;
    // PNG stores chunk lengths with the most significant byte first.
    const std::uint32_t length = png[idat] << 24 | png[idat + 1] << 16 | png[idat + 2] << 8 | png[idat + 3];
    std::vector<unsigned char> raw(4 * 17);
    // Goes in as the buffer's capacity and comes back as the inflated size. Too much data makes
    // uncompress fail; too little shows in the size comparison.
    uLongf rawSize = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &rawSize, png.data() + idat + 8, length), Z_OK);
    EXPECT_EQ(rawSize, raw.size());
    // Byte 0 is the row's filter type, so the first pixel's R, G, B and A are bytes 1 to 4. Green
    // becomes 128 * 255 / 128 = 255 once alpha is divided out.
    EXPECT_EQ(raw[1], 0);    // straight red
    EXPECT_EQ(raw[2], 255);  // straight green after un-premultiplying
    EXPECT_EQ(raw[4], 128);
  }
  EXPECT_EQ(software::GetStats().liveObjects, before);  // every object released
}

}  // namespace
}  // namespace d3d

namespace d3d {
namespace {

// What a 4 × 4 swap chain shows as the content of a window.
software::Image Composed(IDXGIDevice* dxgi, IDXGISwapChain1* swapChain) {
  // Compose runs while the target and visual are still held by this function's pointers. The
  // caller gets an image of its own, which outlives them.
  ComPtr<IDCompositionDevice> dcomp;
  DCompositionCreateDevice(dxgi, uuidof<IDCompositionDevice>(), reinterpret_cast<void**>(dcomp.GetAddressOf()));
  win32::HWND hwnd = win32::model::CreateForeignWindow({.title = u"w", .rect = {0, 0, 4, 4}});
  ComPtr<IDCompositionTarget> target;
  ComPtr<IDCompositionVisual> visual;
  dcomp->CreateTargetForHwnd(hwnd, 1, target.GetAddressOf());
  dcomp->CreateVisual(visual.GetAddressOf());
  target->SetRoot(visual.Get());
  visual->SetContent(swapChain);
  dcomp->Commit();
  return software::Compose(hwnd, 4, 4);
}

TEST_F(SoftwareTest, CopiesResizesAndQueriesBehaveLikeTheDevice) {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              device.GetAddressOf(), nullptr, context.GetAddressOf()),
            S_OK);
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = 4;
  desc.Height = 4;
  std::vector<std::uint32_t> pixels(16);
  // Starts at 1, so a pixel of 0 can only mean one that was not written.
  for (std::uint32_t i = 0; i < 16; ++i) pixels[i] = i + 1;
  // The pitch of 16 bytes is one row of 4 pixels.
  D3D11_SUBRESOURCE_DATA init{pixels.data(), 16, 0};
  ComPtr<ID3D11Texture2D> src, dst;
  ASSERT_EQ(device->CreateTexture2D(&desc, &init, src.GetAddressOf()), S_OK);
  ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, dst.GetAddressOf()), S_OK);
  // A box that runs past the destination's edge is cut to what fits.
  D3D11_BOX box{1, 1, 0, 4, 4, 1};
  // The box takes 3 × 3 pixels from (1, 1), but at (2, 2) only 2 × 2 fit. Source (1, 1), value 1 *
  // 4 + 1 + 1 = 6, lands on (2, 2), and source (2, 2), value 11, on (3, 3).
  context->CopySubresourceRegion(dst.Get(), 0, 2, 2, 0, src.Get(), 0, &box);

  DXGI_SWAP_CHAIN_DESC1 scd;
  scd.Width = 4;
  scd.Height = 4;
  ComPtr<IDXGIDevice> dxgi;
  device.As(&dxgi);
  ComPtr<IDXGIAdapter> adapter;
  dxgi->GetAdapter(adapter.GetAddressOf());
  ComPtr<IDXGIFactory2> factory;
  adapter->GetParent(uuidof<IDXGIFactory2>(), reinterpret_cast<void**>(factory.GetAddressOf()));
  ComPtr<IDXGISwapChain1> swapChain;
  ASSERT_EQ(factory->CreateSwapChainForComposition(device.Get(), &scd, nullptr, swapChain.GetAddressOf()), S_OK);
  ComPtr<ID3D11Texture2D> back;
  swapChain->GetBuffer(0, uuidof<ID3D11Texture2D>(), reinterpret_cast<void**>(back.GetAddressOf()));
  context->CopySubresourceRegion(back.Get(), 0, 0, 0, 0, dst.Get(), 0, nullptr);
  swapChain->Present(0, 0);
  software::Image image = Composed(dxgi.Get(), swapChain.Get());
  EXPECT_EQ(image.At(2, 2), 6u);  // source (1,1)
  EXPECT_EQ(image.At(3, 3), 11u);
  EXPECT_EQ(image.At(1, 1), 0u);

  // A buffer count of 0 keeps the present count, which the description below must still give as 2.
  EXPECT_EQ(swapChain->ResizeBuffers(0, 8, 2, DXGI_FORMAT_UNKNOWN, 0), S_OK);
  DXGI_SWAP_CHAIN_DESC1 now;
  swapChain->GetDesc1(&now);
  EXPECT_EQ(std::tie(now.Width, now.Height, now.BufferCount), std::make_tuple(8u, 2u, 2u));
  software::Fail(software::Step::ResizeBuffers, E_OUTOFMEMORY);
  EXPECT_EQ(swapChain->ResizeBuffers(0, 16, 16, DXGI_FORMAT_UNKNOWN, 0), E_OUTOFMEMORY);
  EXPECT_EQ(software::GetStats().presents, 1);
  // The resize that failed is not counted.
  EXPECT_EQ(software::GetStats().resizes, 1);

  D3D11_QUERY_DESC qd;
  ComPtr<ID3D11Query> query;
  ASSERT_EQ(device->CreateQuery(&qd, query.GetAddressOf()), S_OK);
  // Long enough that the query cannot finish by itself during the test.
  software::SetQueryDelay(std::chrono::hours(1));
  context->End(query.Get());
  // With no data pointer this asks only for the state. S_FALSE is a success code, so the exact
  // value must be compared.
  EXPECT_EQ(context->GetData(query.Get(), nullptr, 0, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_FALSE);
  // The query ended under the long delay, yet it completes once the delay is zero: the delay in
  // force when GetData is called decides, not the one at End.
  software::SetQueryDelay({});
  EXPECT_EQ(context->GetData(query.Get(), nullptr, 0, D3D11_ASYNC_GETDATA_DONOTFLUSH), S_OK);
}

TEST_F(SoftwareTest, CopyOfABoxOutsideTheSourceChangesNothing) {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              device.GetAddressOf(), nullptr, context.GetAddressOf()),
            S_OK);
  D3D11_TEXTURE2D_DESC desc;
  desc.Width = 4;
  desc.Height = 4;
  ComPtr<ID3D11Texture2D> src, dst;
  ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, src.GetAddressOf()), S_OK);
  ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, dst.GetAddressOf()), S_OK);
  // The fields run left, top, front, right, bottom, back. The first box starts right of the 4
  // columns, the second has left 3 beyond right 1, and the third starts below the last row. In
  // unsigned arithmetic the second's width, 1 - 3, would wrap to a huge number.
  const D3D11_BOX boxes[] = {{5, 0, 0, 8, 4, 1}, {3, 0, 0, 1, 4, 1}, {0, 6, 0, 4, 9, 1}};
  for (const D3D11_BOX& box : boxes) context->CopySubresourceRegion(dst.Get(), 0, 0, 0, 0, src.Get(), 0, &box);
  // Here the source is whole and the destination corner lies outside the texture, so nothing is
  // left to copy.
  context->CopySubresourceRegion(dst.Get(), 0, 9, 9, 0, src.Get(), 0, nullptr);
}

// What a 4 × 4 texture holds, shown through a swap chain in a window.
software::Image Shown(ID3D11Device* device, ID3D11Texture2D* texture) {
  // Takes the immediate context from the device, so callers need to pass only the device and the
  // texture.
  ComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(context.GetAddressOf());
  DXGI_SWAP_CHAIN_DESC1 scd;
  scd.Width = 4;
  scd.Height = 4;
  ComPtr<IDXGIDevice> dxgi;
  device->QueryInterface(uuidof<IDXGIDevice>(), reinterpret_cast<void**>(dxgi.GetAddressOf()));
  ComPtr<IDXGIAdapter> adapter;
  dxgi->GetAdapter(adapter.GetAddressOf());
  ComPtr<IDXGIFactory2> factory;
  adapter->GetParent(uuidof<IDXGIFactory2>(), reinterpret_cast<void**>(factory.GetAddressOf()));
  ComPtr<IDXGISwapChain1> swapChain;
  factory->CreateSwapChainForComposition(device, &scd, nullptr, swapChain.GetAddressOf());
  ComPtr<ID3D11Texture2D> back;
  swapChain->GetBuffer(0, uuidof<ID3D11Texture2D>(), reinterpret_cast<void**>(back.GetAddressOf()));
  context->CopySubresourceRegion(back.Get(), 0, 0, 0, 0, texture, 0, nullptr);
  swapChain->Present(0, 0);
  return Composed(dxgi.Get(), swapChain.Get());
}

// What a tap refers to may end once the tap is cleared, so clearing it waits
// for a call under way on the presenting thread.
TEST_F(SoftwareTest, ClearingThePresentTapWaitsForTheCallUnderWay) {
  using namespace std::chrono_literals;
  ComPtr<ID3D11Device> device;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              device.GetAddressOf(), nullptr, nullptr),
            S_OK);
  ComPtr<IDXGIDevice> dxgi;
  ASSERT_EQ(device.As(&dxgi), S_OK);
  ComPtr<IDXGIAdapter> adapter;
  dxgi->GetAdapter(adapter.GetAddressOf());
  ComPtr<IDXGIFactory2> factory;
  ASSERT_EQ(adapter->GetParent(uuidof<IDXGIFactory2>(), reinterpret_cast<void**>(factory.GetAddressOf())), S_OK);
  DXGI_SWAP_CHAIN_DESC1 scd;
  scd.Width = 4;
  scd.Height = 4;
  ComPtr<IDXGISwapChain1> swapChain;
  ASSERT_EQ(factory->CreateSwapChainForComposition(device.Get(), &scd, nullptr, swapChain.GetAddressOf()), S_OK);

  std::promise<void> entered;
  std::promise<void> release;
  // The tap is stored in a std::function, which needs a copyable callable. A shared_future can be
  // captured by copy, where a plain future could not.
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the presenting thread writes it and the clearing thread reads it.
  std::atomic<bool> returned{false};
  software::SetPresentTap([&, released](const software::Image&) {
    // A promise can be set only once, so the tap may run only once: the test presents a single
    // time.
    entered.set_value();
    (void)released.wait_for(30s);
    returned = true;
  });
  // The tap refers to locals of this test. Being declared after them, this guard is destroyed
  // first and clears the tap even when an assertion leaves early. The futures below are destroyed
  // before it and wait for their threads, which the 30 second limit inside the tap keeps from
  // hanging.
  const struct Untap {
    ~Untap() { software::SetPresentTap(nullptr); }
  } untap;
  auto presented = std::async(std::launch::async, [&] { swapChain->Present(0, 0); });
  // Clearing must not start until the tap is running, or there would be no call to wait for.
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  auto cleared = std::async(std::launch::async, [&] {
    software::SetPresentTap(nullptr);
    // Read right after the clearing returns: true only if the tap had already reached its last
    // statement.
    return returned.load();
  });
  // Time for the clearing to be on its way while the tap still runs.
  (void)cleared.wait_for(200ms);
  // Comes only after the pause, so a clearing that did not wait would by then have read false.
  release.set_value();
  ASSERT_EQ(cleared.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(cleared.get()) << "the tap was cleared while its call still ran";
  ASSERT_EQ(presented.wait_for(30s), std::future_status::ready);
}

TEST_F(SoftwareTest, APartWrittenIntoASharedTextureChangesThatPartAlone) {
  ComPtr<ID3D11Device> device;
  ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                              device.GetAddressOf(), nullptr, nullptr),
            S_OK);
  // Values 1 to 16 and 101 to 116 do not overlap, so a pixel tells which write it came from.
  std::vector<std::uint32_t> before(16), after(16);
  for (std::uint32_t i = 0; i < 16; ++i) {
    before[i] = i + 1;
    after[i] = i + 101;
  }
  HANDLE handle = software::CreateSharedTexture(4, 4);
  EXPECT_TRUE(software::WriteSharedTexture(handle, before.data(), 4, 4));
  // A part inside, one past the edges (cut to the size), one empty.
  EXPECT_TRUE(software::WriteSharedTexture(handle, after.data(), 4, 4, RECT{1, 0, 3, 2}));
  // Only pixel (3, 3) remains after the cut.
  EXPECT_TRUE(software::WriteSharedTexture(handle, after.data(), 4, 4, RECT{3, 3, 9, 9}));
  // Left equals right, so no pixel is written, but an empty part still counts as success.
  EXPECT_TRUE(software::WriteSharedTexture(handle, after.data(), 4, 4, RECT{0, 2, 0, 4}));
  // The part would fit, but the stated size of 4 × 2 is not the texture's 4 × 4, so the write is
  // refused.
  EXPECT_FALSE(software::WriteSharedTexture(handle, after.data(), 4, 2, RECT{0, 0, 1, 1}));
  ComPtr<ID3D11Device1> device1;
  ComPtr<ID3D11Texture2D> texture;
  if (SUCCEEDED(device.As(&device1))) {
    EXPECT_EQ(device1->OpenSharedResource1(handle, uuidof<ID3D11Texture2D>(),
                                           reinterpret_cast<void**>(texture.GetAddressOf())),
              S_OK);
  }
  // The opened texture must keep its contents without the handle, since it is drawn only
  // afterwards.
  CloseHandle(handle);
  ASSERT_TRUE(texture);
  const software::Image image = Shown(device.Get(), texture.Get());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // Columns 1 and 2 of rows 0 and 1 come from the first part and (3, 3) from the second. So
      // (1, 0) must hold 102, (3, 3) 116, and (0, 0) still 1.
      const bool written = (x >= 1 && x < 3 && y < 2) || (x == 3 && y == 3);
      EXPECT_EQ(image.At(x, y), (written ? after : before)[y * 4 + x]) << x << ", " << y;
    }
}

}  // namespace
}  // namespace d3d
