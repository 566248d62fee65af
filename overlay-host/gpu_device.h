// The one Direct3D 11 device the whole host shares: the stage presents into
// its composition swapchain and every overlay window's visual shows a part of
// it. Created on the main thread at start-up, released at the end.
#pragma once

#include "d3d/d3d11.h"
#include "pkg/base/mutex.h"

namespace kivo::overlay_host {

struct GpuDevice {
  bool hardwareScheduling = false;
  d3d::ComPtr<d3d::ID3D11Device1> device;
  d3d::ComPtr<d3d::ID3D11DeviceContext> context;  // multithread-protected
  d3d::ComPtr<d3d::IDXGIFactory2> factory;
  d3d::ComPtr<d3d::IDCompositionDevice> composition;
  // Held around every use of the immediate context and every composition
  // commit. Taken after the stage client's and the stage's locks, never before.
  base::RecursiveMutex lock;
};

// The process's device, created on the first call. After a failed creation
// every call returns null without trying again, until ReleaseGpuDevice.
GpuDevice* GetGpuDevice();
// The process's device when one exists; never creates it.
GpuDevice* CurrentGpuDevice();
// Releases the composition device, factory, context and device, in that
// order, and forgets a failed creation.
void ReleaseGpuDevice();

}  // namespace kivo::overlay_host
