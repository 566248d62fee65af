// Test images: a small variable table laid out by ImageWriter in bytes the
// test owns and changes, served as a live (non-static) source.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pkg/ibtTelemetry/writer.h"
#include "pkg/irsdk/image_writer.h"
#include "pkg/irsdk/source.h"

namespace kivo::irsdk::testing {

// SessionTime f64 @0, SessionNum i32 @8, Speed f32 @12, Gear i32 @16,
// CarIdxLap i32[4] @20, Flags bits @36, OnPitRoad bool @40, Letter char @41.
inline std::vector<ibtTelemetry::VarSpec> TestVars() {
  return {{5, 0, 1, false, "SessionTime", "Seconds since session start", "s"},
          {2, 8, 1, false, "SessionNum", "Session number", ""},
          {4, 12, 1, false, "Speed", "GPS vehicle speed", "m/s"},
          {2, 16, 1, false, "Gear", "Gear", ""},
          {2, 20, 4, false, "CarIdxLap", "Laps started by car index", ""},
          {3, 36, 1, false, "Flags", "Flags", "irsdk_Flags"},
          {1, 40, 1, false, "OnPitRoad", "On pit road", ""},
          {0, 41, 1, false, "Letter", "A char", ""}};
}
inline constexpr std::int32_t kTestBufLen = 48;

// A CarSetup section of nine anchors, each a list of nine aliases of the one
// before: under 1 KB of text that decoding would expand into 9^9 values.
inline std::string NestedAliasCarSetup() {
  std::string text = "CarSetup:\n L0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level < 9; ++level) {
    text += " L" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int k = 0; k < 9; ++k) text += (k == 0 ? "*l" : ", *l") + std::to_string(level - 1);
    text += "]\n";
  }
  return text;
}

struct Sample {
  double time = 0;
  std::int32_t sessionNum = 0;
  float speed = 0;
  std::int32_t gear = 0;
  std::int32_t laps[4] = {};
  std::uint32_t flags = 0;
  bool onPit = false;
  std::uint8_t letter = 0;

  std::vector<std::uint8_t> Bytes() const {
    std::vector<std::uint8_t> b(kTestBufLen);
    std::memcpy(b.data(), &time, 8);
    std::memcpy(b.data() + 8, &sessionNum, 4);
    std::memcpy(b.data() + 12, &speed, 4);
    std::memcpy(b.data() + 16, &gear, 4);
    std::memcpy(b.data() + 20, laps, 16);
    std::memcpy(b.data() + 36, &flags, 4);
    b[40] = std::uint8_t{onPit ? std::uint8_t{1} : std::uint8_t{0}};
    b[41] = std::uint8_t{letter};
    return b;
  }
};

class LiveImage final : public Source {
 public:
  explicit LiveImage(std::int32_t numBuf = 3, std::string sessionInfo = "")
      : writer_(ImageSpec{2, 60, numBuf, kTestBufLen, static_cast<std::int32_t>(TestVars().size()), 4096}) {
    bytes.resize(writer_.Size());
    std::vector<std::uint8_t> table;
    for (const auto& v : TestVars()) {
      auto vh = ibtTelemetry::EncodeVarHeader(v);
      table.insert(table.end(), vh.begin(), vh.end());
    }
    writer_.Lay(bytes, table);
    writer_.SetStatus(bytes, true);
    if (!sessionInfo.empty()) writer_.WriteSessionInfo(bytes, sessionInfo);
  }

  std::span<const std::uint8_t> Bytes() const override {
    ++calls;
    if (onBytes) onBytes(calls);
    return bytes;
  }
  Result<void> Close() override {
    closed = true;
    return {};
  }
  bool WaitForData(std::chrono::nanoseconds) override { return false; }

  const ImageWriter& writer() const { return writer_; }
  int Publish(const Sample& s, std::int32_t tick) { return writer_.Publish(bytes, s.Bytes(), tick); }
  void SetStatus(bool connected) { writer_.SetStatus(bytes, connected); }
  void SetI32(std::size_t at, std::int32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
  std::size_t Desc(int i) const { return 48 + 16 * static_cast<std::size_t>(i); }
  // The name field of variable i in the live table.
  void Rename(int i, std::string_view name) {
    std::uint8_t* field = bytes.data() + writer_.VarHeaderOffset() + 144 * i + 16;
    std::memset(field, 0, 32);
    std::memcpy(field, name.data(), name.size());
  }

  std::vector<std::uint8_t> bytes;
  mutable int calls = 0;
  std::function<void(int)> onBytes;
  bool closed = false;

 private:
  ImageWriter writer_;
};

}  // namespace kivo::irsdk::testing
