/*
 * Checks the shared device's creation, fallback, logging and release against a software Direct3D
 * that can be told which step fails. The device outlives a single GetGpuDevice call, so tests that
 * need several devices call ReleaseGpuDevice between them. Results are read from the returned
 * struct, the captured log lines, the recorded device requests and the count of live objects.
 */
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
  EXPECT_EQ(
      log.Messages(),
      (std::vector<std::string>{"GpuDevice: shared device on Kivo Software Adapter; hardware GPU scheduling on"}));
}

TEST_F(GpuDeviceTest, AsksForABgraDeviceAtThreeFeatureLevelsThenWarpTheSameWay) {
  d3d::software::Fail(Step::HardwareDevice, d3d::DXGI_ERROR_UNSUPPORTED);
  ASSERT_NE(GetGpuDevice(), nullptr);
  const std::vector<d3d::D3D_FEATURE_LEVEL> levels = {d3d::D3D_FEATURE_LEVEL_11_1, d3d::D3D_FEATURE_LEVEL_11_0,
                                                      d3d::D3D_FEATURE_LEVEL_10_1};
  d3d::software::DeviceRequest want;
  // False here matches the null adapter argument, as softwareModule and featureLevelOut match the
  // other null arguments of D3D11CreateDevice.
  want.adapter = false;
  want.driverType = d3d::D3D_DRIVER_TYPE_HARDWARE;
  want.softwareModule = false;
  want.flags = 0x20;  // BGRA support and nothing else
  want.featureLevels = levels;
  want.sdkVersion = d3d::D3D11_SDK_VERSION;
  want.featureLevelOut = false;
  want.deviceOut = true;
  want.contextOut = true;
  d3d::software::DeviceRequest warp = want;
  warp.driverType = d3d::D3D_DRIVER_TYPE_WARP;
  // Comparing the whole list also proves the order and that there were exactly two attempts,
  // differing only in driver type.
  EXPECT_EQ(d3d::software::DeviceRequests(), (std::vector<d3d::software::DeviceRequest>{want, warp}));
}

TEST_F(GpuDeviceTest, AdapterNameIsCutBetweenCharactersAndEscaped) {
  // The limit is 127 bytes of UTF-8, not characters. 125 x plus a two-byte é is exactly 127 and
  // stays whole; 124 x plus the four-byte flag would be 128, so the flag is dropped entirely.
  const std::pair<std::u16string, std::string> cases[] = {
      {std::u16string(126, u'x') + u"é", std::string(126, 'x')},  // 128 bytes: the cut falls inside the é
      {std::u16string(125, u'x') + u"é", std::string(125, 'x') + "é"},
      {std::u16string(120, u'x') + u"🏁", std::string(120, 'x') + "🏁"},
      {std::u16string(124, u'x') + u"🏁", std::string(124, 'x')},
      {u"GPU\tone\\two", "GPU\\u0009one\\\\two"},
  };
  for (const auto& [name, logged] : cases) {
    SCOPED_TRACE(logged);
    LogCapture capture;
    // Without this the second case would get the first case's device back and log no adapter name.
    ReleaseGpuDevice();
    d3d::software::SetHardwareAdapterName(name);
    ASSERT_NE(GetGpuDevice(), nullptr);
    EXPECT_EQ(capture.Messages().back(), "GpuDevice: shared device on " + logged + "; hardware GPU scheduling off");
  }
}

TEST_F(GpuDeviceTest, SchedulingIsOffWhenTheKernelQueryFails) {
  d3d::software::SetHardwareScheduling(true);
  for (Step step : {Step::KmtOpen, Step::KmtQuery}) {
    d3d::software::Reset();
    // Scheduling is switched on again after the reset, so that an answer of false can only come
    // from the failed step.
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
  // The DXGI device, adapter and factory steps share one line because Create tests them in a
  // single condition.
  const std::pair<Step, const char*> cases[] = {
      {Step::WarpDevice, "GpuDevice: D3D11 device creation failed (0x8007000E)"},
      {Step::Device1, "GpuDevice: D3D11 device creation failed (0x8007000E)"},
      {Step::DxgiDevice, "GpuDevice: no DXGI factory"},
      {Step::Adapter, "GpuDevice: no DXGI factory"},
      {Step::Factory, "GpuDevice: no DXGI factory"},
      {Step::CompositionDevice, "GpuDevice: DirectComposition device creation failed (0x8007000E)"},
  };
  // Counted before any device exists in this test, so the comparisons below show leaks from the
  // device alone.
  const int baseline = d3d::software::GetStats().liveObjects;
  for (auto [step, line] : cases) {
    SCOPED_TRACE(line);
    LogCapture capture;
    d3d::software::Reset();
    // WARP is tried only after the hardware device has failed, so its case needs both failures.
    if (step == Step::WarpDevice) d3d::software::Fail(Step::HardwareDevice, d3d::E_OUTOFMEMORY);
    d3d::software::Fail(step, d3d::E_OUTOFMEMORY);
    EXPECT_EQ(GetGpuDevice(), nullptr);
    EXPECT_EQ(capture.Messages().back(), line);
    EXPECT_EQ(d3d::software::GetStats().liveObjects, baseline);  // nothing held after a failure
    const std::size_t lines = capture.Lines().size();
    // With the injected failure cleared, creation could now succeed, so a null result must come
    // from the remembered failure.
    d3d::software::Reset();
    EXPECT_EQ(GetGpuDevice(), nullptr);  // remembered, silently
    EXPECT_EQ(capture.Lines().size(), lines);
    // No device exists at this point; the call matters because it forgets the failure.
    ReleaseGpuDevice();
    EXPECT_NE(GetGpuDevice(), nullptr);  // tried again after release
    ReleaseGpuDevice();
    EXPECT_EQ(d3d::software::GetStats().liveObjects, baseline);
  }
}

}  // namespace
}  // namespace kivo::overlay_host
