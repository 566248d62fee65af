// Shared pieces of the host's tests: captured log lines, a recording link,
// and a fixture that resets the window-system model, the software device and
// the process-wide GPU device around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "link.h"
#include "pkg/base/mutex.h"
#include "win32/windows.h"

namespace win32 {
inline bool operator==(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline void PrintTo(const RECT& r, std::ostream* os) {
  *os << "{" << r.left << "," << r.top << "," << r.right << "," << r.bottom << "}";
}
}  // namespace win32

namespace kivo::overlay_host {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Message texts ("Prefix: ...") in order, without time, level and thread.
  std::vector<std::string> Messages() const;
  // Whole lines as written to the debugger output.
  std::vector<std::string> Lines() const;
  int Count(const std::string& message) const;
  bool Has(const std::string& message) const { return Count(message) > 0; }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ KIVO_GUARDED_BY(mu_);
};

// Paints a stage layout's mark (two BGRA pixels down the first column, as
// the stage page does) into a page `width` pixels wide.
inline void PaintMark(std::uint8_t* page, int width, std::uint32_t number) {
  for (int row = 0; row < 2; ++row) {
    std::uint8_t* p = page + std::size_t(row) * std::size_t(width) * 4;
    const std::uint8_t flip = row == 0 ? 0 : 0xFF;
    p[0] = static_cast<std::uint8_t>(number) ^ flip;
    p[1] = static_cast<std::uint8_t>(number >> 8) ^ flip;
    p[2] = static_cast<std::uint8_t>(number >> 16) ^ flip;
    p[3] = 0xFF;
  }
}

class RecordingLink final : public Link {
 public:
  void Send(const nlohmann::json& object) override { sent.push_back(object); }
  std::vector<nlohmann::json> sent;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  LogCapture log;
};

}  // namespace kivo::overlay_host
