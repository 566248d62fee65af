#include "gpu_device.h"

#include <gtest/gtest.h>

#include "d3d/software.h"
#include "test_support.h"

namespace kivo::overlay_host {
namespace {

using d3d::software::Step;

class GpuDeviceTest : public HostTest {};

TEST_F(GpuDeviceTest, HardwareDeviceWithSchedulingAnswer) {
  d3d::software::SetHardwareScheduling(true);
  GpuDevice* gpu = GetGpuDevice();
  ASSERT_NE(gpu, nullptr);
  EXPECT_TRUE(gpu->hardwareScheduling);
  EXPECT_TRUE(gpu->device && gpu->context && gpu->factory && gpu->composition);
  EXPECT_EQ(GetGpuDevice(), gpu);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "GpuDevice: shared device on Kivo Software Adapter; hardware GPU scheduling on"}));
}

TEST_F(GpuDeviceTest, SchedulingIsOffWhenTheKernelQueryFails) {
  d3d::software::SetHardwareScheduling(true);
  for (Step step : {Step::KmtOpen, Step::KmtQuery}) {
    d3d::software::Reset();
    d3d::software::SetHardwareScheduling(true);
    d3d::software::Fail(step, d3d::E_FAIL);
    ReleaseGpuDevice();
    ASSERT_NE(GetGpuDevice(), nullptr);
    EXPECT_FALSE(GetGpuDevice()->hardwareScheduling);
  }
}

TEST_F(GpuDeviceTest, FallsBackToWarp) {
  d3d::software::Fail(Step::HardwareDevice, d3d::DXGI_ERROR_UNSUPPORTED);
  ASSERT_NE(GetGpuDevice(), nullptr);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "GpuDevice: hardware device failed (0x887A0004), trying WARP",
                                "GpuDevice: shared device on WARP Software Rasterizer; hardware GPU scheduling off"}));
}

TEST_F(GpuDeviceTest, EachFailingStepLogsItsLineAndIsRemembered) {
  const std::pair<Step, const char*> cases[] = {
      {Step::WarpDevice, "GpuDevice: D3D11 device creation failed (0x8007000E)"},
      {Step::Device1, "GpuDevice: D3D11 device creation failed (0x8007000E)"},
      {Step::DxgiDevice, "GpuDevice: no DXGI factory"},
      {Step::Adapter, "GpuDevice: no DXGI factory"},
      {Step::Factory, "GpuDevice: no DXGI factory"},
      {Step::CompositionDevice, "GpuDevice: DirectComposition device creation failed (0x8007000E)"},
  };
  const int baseline = d3d::software::GetStats().liveObjects;
  for (auto [step, line] : cases) {
    SCOPED_TRACE(line);
    LogCapture capture;
    d3d::software::Reset();
    if (step == Step::WarpDevice) d3d::software::Fail(Step::HardwareDevice, d3d::E_OUTOFMEMORY);
    d3d::software::Fail(step, d3d::E_OUTOFMEMORY);
    EXPECT_EQ(GetGpuDevice(), nullptr);
    EXPECT_EQ(capture.Messages().back(), line);
    EXPECT_EQ(d3d::software::GetStats().liveObjects, baseline);  // nothing held after a failure
    const std::size_t lines = capture.Lines().size();
    d3d::software::Reset();
    EXPECT_EQ(GetGpuDevice(), nullptr);  // remembered, silently
    EXPECT_EQ(capture.Lines().size(), lines);
    ReleaseGpuDevice();
    EXPECT_NE(GetGpuDevice(), nullptr);  // tried again after release
    ReleaseGpuDevice();
    EXPECT_EQ(d3d::software::GetStats().liveObjects, baseline);
  }
}

}  // namespace
}  // namespace kivo::overlay_host
