/*
 * Collects log lines through the process's debug output and puts the graphics device, its software
 * backend and the window-system model back to a fresh state around each test.
 */
#include "test_support.h"

#include <algorithm>

#include "d3d/software.h"
#include "gpu_device.h"
#include "log.h"
#include "win32/model.h"

namespace kivo::overlay_host {

LogCapture::LogCapture() {
  SetDebugOutput([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

// The hook holds this object's address, so it is removed first.
LogCapture::~LogCapture() { SetDebugOutput(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    // "YYYY-MM-DD hh:mm:ss.mmm LEVEL [tid] message\n"
    const std::size_t start = line.find("] ");
    // The 3 taken off are the "] " and the closing newline.
    out.push_back(line.substr(start + 2, line.size() - start - 3));
  }
  return out;
}

int LogCapture::Count(const std::string& message) const {
  const auto messages = Messages();
  return static_cast<int>(std::count(messages.begin(), messages.end(), message));
}

void HostTest::SetUp() {
  // The GPU device goes before the software backend under it is reset.
  ReleaseGpuDevice();
  d3d::software::Reset();
  win32::model::Reset();
  win32::model::UseFakeClock(1000);
}

void HostTest::TearDown() {
  ReleaseGpuDevice();
  win32::model::Reset();
  d3d::software::Reset();
}

}  // namespace kivo::overlay_host
