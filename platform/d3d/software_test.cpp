#include "d3d/software.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "win32/model.h"

namespace d3d {
namespace {

class SoftwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    software::Reset();
    win32::model::Reset();
  }
};

TEST_F(SoftwareTest, CreationStepsFailWithTheInjectedResult) {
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
  software::Fail(software::Step::Device1, E_NOINTERFACE);
  ComPtr<ID3D11Device1> device1;
  EXPECT_EQ(device.As(&device1), E_NOINTERFACE);
}

TEST_F(SoftwareTest, CompositorShowsTheClippedSlotOfThePresentedBuffer) {
  const int before = software::GetStats().liveObjects;
  {
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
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
        std::uint8_t* p = &pixels[(y * 8 + x) * 4];
        if (x < 4) p[2] = 255, p[3] = 255;
        else p[1] = 128, p[3] = 128;
      }
    ComPtr<ID3D11Texture2D> back;
    ASSERT_EQ(swapChain->GetBuffer(0, uuidof<ID3D11Texture2D>(), reinterpret_cast<void**>(back.GetAddressOf())), S_OK);
    context->UpdateSubresource(back.Get(), 0, nullptr, pixels.data(), 8 * 4, 0);
    swapChain->Present(0, 0);

    ComPtr<IDCompositionDevice> dcomp;
    ASSERT_EQ(DCompositionCreateDevice(dxgi.Get(), uuidof<IDCompositionDevice>(), reinterpret_cast<void**>(dcomp.GetAddressOf())), S_OK);
    win32::HWND hwnd = win32::model::CreateForeignWindow({.title = u"w", .rect = {0, 0, 4, 4}});
    ComPtr<IDCompositionTarget> target;
    ComPtr<IDCompositionVisual> visual;
    ASSERT_EQ(dcomp->CreateTargetForHwnd(hwnd, 1, target.GetAddressOf()), S_OK);
    ASSERT_EQ(dcomp->CreateVisual(visual.GetAddressOf()), S_OK);
    target->SetRoot(visual.Get());
    visual->SetContent(swapChain.Get());
    visual->SetOffsetX(-4.0f);
    visual->SetClip({4, 0, 7, 4});
    EXPECT_EQ(software::Compose(hwnd, 4, 4).At(0, 0), 0u);  // nothing until committed
    dcomp->Commit();
    software::Image image = software::Compose(hwnd, 4, 4);
    EXPECT_EQ(image.At(0, 0), 0x80008000u);
    EXPECT_EQ(image.At(3, 0), 0u);  // outside the clip

    const std::string path = (std::filesystem::temp_directory_path() / "kivo_d3d_test.png").string();
    ASSERT_TRUE(software::WritePng(path, image));
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> png((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    ASSERT_GT(png.size(), 33u + 12u);
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    // The IDAT chunk inflates to 4 rows of a filter byte and 4 RGBA pixels.
    const std::size_t idat = 8 + 25;
    const std::uint32_t length = png[idat] << 24 | png[idat + 1] << 16 | png[idat + 2] << 8 | png[idat + 3];
    std::vector<unsigned char> raw(4 * 17);
    uLongf rawSize = raw.size();
    ASSERT_EQ(uncompress(raw.data(), &rawSize, png.data() + idat + 8, length), Z_OK);
    EXPECT_EQ(rawSize, raw.size());
    EXPECT_EQ(raw[1], 0);    // straight red
    EXPECT_EQ(raw[2], 255);  // straight green after un-premultiplying
    EXPECT_EQ(raw[4], 128);
  }
  EXPECT_EQ(software::GetStats().liveObjects, before);  // every object released
}

}  // namespace
}  // namespace d3d
