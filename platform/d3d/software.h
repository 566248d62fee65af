// Controls of the software device behind d3d11.h, for tests and benchmarks:
// failures injected at each creation step, the adapters' answers, the event
// query delay, counters, and a compositor that renders what a window shows
// from the last committed composition tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "d3d/d3d11.h"

namespace d3d::software {

// Drops injected failures, counters and recorded calls; hardware adapter
// present under its usual name, hardware scheduling off, queries complete at
// once.
void Reset();

enum class Step {
  HardwareDevice,
  WarpDevice,
  Device1,
  DxgiDevice,
  Adapter,
  Factory,
  CompositionDevice,
  KmtOpen,
  KmtQuery,
  CreateTarget,
  CreateVisual,
  SetRoot,
  SetContent,
  Commit,
  CreateSwapChain,
  ResizeBuffers,
  GetBuffer,
};
// Every later call of the step fails with the result until Reset.
void Fail(Step step, HRESULT result);

void SetHardwareScheduling(bool on);
// Event queries report completion this long after End.
void SetQueryDelay(std::chrono::microseconds delay);

inline constexpr char16_t kHardwareAdapterName[] = u"Kivo Software Adapter";
inline constexpr char16_t kWarpAdapterName[] = u"WARP Software Rasterizer";
// The hardware adapter's description (at most 127 UTF-16 units are kept, as
// in the system's description field), until Reset.
void SetHardwareAdapterName(std::u16string name);

// The arguments of one D3D11CreateDevice call, pointers told only as given
// or not.
struct DeviceRequest {
  bool adapter = false;
  D3D_DRIVER_TYPE driverType{};
  bool softwareModule = false;
  UINT flags = 0;
  std::vector<D3D_FEATURE_LEVEL> featureLevels;
  UINT sdkVersion = 0;
  bool featureLevelOut = false;
  bool deviceOut = false;
  bool contextOut = false;
  bool operator==(const DeviceRequest&) const = default;
};
// Every D3D11CreateDevice call since Reset, in order.
std::vector<DeviceRequest> DeviceRequests();

// Shared textures, as another process's GPU makes them: a handle that
// OpenSharedResource1 opens, written while it is open. Close with CloseHandle.
HANDLE CreateSharedTexture(UINT width, UINT height);
// Writes width × height BGRA pixels (rows packed) into the texture; false
// when the size differs or the handle names no shared texture.
bool WriteSharedTexture(HANDLE handle, const void* bgra, UINT width, UINT height);
// The same, of those pixels only the ones inside `part` (cut to the size).
bool WriteSharedTexture(HANDLE handle, const void* bgra, UINT width, UINT height, const RECT& part);
// Whether LookUpCompareObjectHandles finds the function (true after Reset).
void SetCompareObjectHandlesPresent(bool present);

struct Stats {
  int sharedOpens = 0;
  int presents = 0;
  int resizes = 0;
  int commits = 0;
  int liveObjects = 0;
  std::int64_t texelsUpdated = 0;  // written by UpdateSubresource
};
Stats GetStats();

// A window's pixels as the compositor shows them: BGRA, premultiplied,
// transparent where no committed visual covers it.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;
  std::uint32_t At(int x, int y) const;
};
Image Compose(HWND hwnd, int width, int height);

// Tests: `tap` sees every present, on the presenting thread, with the buffer
// just presented (swapchain pixels); an empty tap stops it, once a call
// under way has returned. A poll of what a window shows misses frames while
// the poller waits for a core.
void SetPresentTap(std::function<void(const Image& presented)> tap);

// Writes the image as an 8-bit RGBA PNG with straight alpha.
bool WritePng(const std::string& path, const Image& image);

}  // namespace d3d::software
