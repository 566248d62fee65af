// Shared pieces of the host's tests: captured log lines, a recording link,
// and a fixture that resets the window-system model, the software device and
// the process-wide GPU device around each test.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "link.h"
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
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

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
