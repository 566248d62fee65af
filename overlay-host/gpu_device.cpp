/*
 * Builds one Direct3D 11 device with its context, DXGI factory and DirectComposition device, and
 * keeps them behind a single process-wide pointer. The first GetGpuDevice call runs Create, which
 * fills the struct step by step and stops at the first step it cannot do without. A failure is
 * undone and remembered in a second global, so later calls return null at once. ReleaseGpuDevice
 * clears both globals, after which the next call starts afresh.
 */
#include "gpu_device.h"

#include <memory>

#include "log.h"
#include "text.h"

namespace kivo::overlay_host {
namespace {

using namespace d3d;

GpuDevice* g_device = nullptr;
bool g_creationFailed = false;

constexpr D3D_FEATURE_LEVEL kLevels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1};

// On failure both pointers are left empty, so Create can pass the same pair again for the WARP
// attempt.
HRESULT CreateDevice(D3D_DRIVER_TYPE type, ComPtr<ID3D11Device>& device, ComPtr<ID3D11DeviceContext>& context) {
  HRESULT hr =
      D3D11CreateDevice(nullptr, type, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, kLevels, 3, D3D11_SDK_VERSION,
                        device.ReleaseAndGetAddressOf(), nullptr, context.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    device.Reset();
    context.Reset();
  }
  return hr;
}

bool HardwareSchedulingOn(const LUID& luid) {
  D3DKMT_OPENADAPTERFROMLUID open;
  open.AdapterLuid = luid;
  if (D3DKMTOpenAdapterFromLuid(&open) != STATUS_SUCCESS) return false;
  D3DKMT_WDDM_2_7_CAPS caps;
  D3DKMT_QUERYADAPTERINFO query;
  query.hAdapter = open.hAdapter;
  query.Type = KMTQAITYPE_WDDM_2_7_CAPS;
  query.pPrivateDriverData = &caps;
  query.PrivateDriverDataSize = sizeof caps;
  // The result is kept rather than returned at once, because the adapter handle must be closed
  // after a failed query too.
  const bool ok = D3DKMTQueryAdapterInfo(&query) == STATUS_SUCCESS;
  D3DKMT_CLOSEADAPTER close;
  close.hAdapter = open.hAdapter;
  D3DKMTCloseAdapter(&close);
  // ok is tested first, so caps is read only after a successful query. Only bit 1 counts: a Value
  // of 1 gives false, 2 or 3 gives true.
  return ok && (caps.Value & 2u) != 0;
}

bool Create(GpuDevice& gpu) {
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  HRESULT hr = CreateDevice(D3D_DRIVER_TYPE_HARDWARE, device, context);
  if (FAILED(hr)) {
    Log(kWarn, "GpuDevice: hardware device failed (0x%08X), trying WARP", static_cast<unsigned>(hr));
    hr = CreateDevice(D3D_DRIVER_TYPE_WARP, device, context);
    if (FAILED(hr)) {
      Log(kError, "GpuDevice: D3D11 device creation failed (0x%08X)", static_cast<unsigned>(hr));
      return false;
    }
  }
  if (hr = device.As(&gpu.device); FAILED(hr)) {
    Log(kError, "GpuDevice: D3D11 device creation failed (0x%08X)", static_cast<unsigned>(hr));
    return false;
  }
  gpu.context = context;
  ComPtr<ID3D11Multithread> multithread;
  // A context without this interface is tolerated; creation goes on.
  if (SUCCEEDED(context.As(&multithread))) multithread->SetMultithreadProtected(win32::TRUE);

  ComPtr<IDXGIDevice> dxgi;
  ComPtr<IDXGIAdapter> adapter;
  // The factory is reached through the device's own adapter, because a swapchain has to come from
  // the factory that the device belongs to.
  if (FAILED(device.As(&dxgi)) || FAILED(dxgi->GetAdapter(adapter.GetAddressOf())) ||
      FAILED(adapter->GetParent(uuidof<IDXGIFactory2>(), reinterpret_cast<void**>(gpu.factory.GetAddressOf())))) {
    Log(kError, "GpuDevice: no DXGI factory");
    return false;
  }
  hr = DCompositionCreateDevice(dxgi.Get(), uuidof<IDCompositionDevice>(),
                                reinterpret_cast<void**>(gpu.composition.GetAddressOf()));
  if (FAILED(hr)) {
    Log(kError, "GpuDevice: DirectComposition device creation failed (0x%08X)", static_cast<unsigned>(hr));
    return false;
  }
  DXGI_ADAPTER_DESC desc{};
  adapter->GetDesc(&desc);
  const std::string name = LogText(Utf16ToUtf8(desc.Description), 127);
  gpu.hardwareScheduling = HardwareSchedulingOn(desc.AdapterLuid);
  Log(kInfo, "GpuDevice: shared device on %s; hardware GPU scheduling %s", name.c_str(),
      gpu.hardwareScheduling ? "on" : "off");
  return true;
}

void ReleaseInOrder(GpuDevice& gpu) {
  gpu.composition.Reset();
  gpu.factory.Reset();
  gpu.context.Reset();
  gpu.device.Reset();
}

}  // namespace

GpuDevice* GetGpuDevice() {
  if (g_device) return g_device;
  if (g_creationFailed) return nullptr;
  auto gpu = std::make_unique<GpuDevice>();
  if (!Create(*gpu)) {
    // A late failure leaves earlier members filled, for example device and context when the
    // factory step fails.
    ReleaseInOrder(*gpu);
    g_creationFailed = true;
    return nullptr;
  }
  g_device = gpu.release();
  return g_device;
}

GpuDevice* CurrentGpuDevice() { return g_device; }

void ReleaseGpuDevice() {
  // The global is emptied before the objects go, so CurrentGpuDevice already answers null during
  // the release.
  std::unique_ptr<GpuDevice> gpu(std::exchange(g_device, nullptr));
  if (gpu) ReleaseInOrder(*gpu);
  g_creationFailed = false;
}

}  // namespace kivo::overlay_host
