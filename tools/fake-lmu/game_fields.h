// Fields of the game's records that the plug-in's declarations leave unnamed
// (the plug-in copies each record whole), at the game's own offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kivo::fakelmu {

template <class T, class Record>
void Put(Record& record, std::size_t at, T value) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_copyable_v<Record>);
  static_assert(sizeof(Record) >= sizeof(T));
  if (at + sizeof value <= sizeof record)
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + at, &value, sizeof value);
}

// One vehicle's telemetry.
namespace telem {
inline constexpr std::size_t kDeltaTime = 4;         // double, s
inline constexpr std::size_t kVehicleName = 32;      // char[64]
inline constexpr std::size_t kTrackName = 96;        // char[64]
inline constexpr std::size_t kLocalAccel = 208;      // 3 doubles, m/s^2: +x left, +z back
inline constexpr std::size_t kFilteredInputs = 420;  // throttle, brake, steering, clutch: doubles
inline constexpr std::size_t kEngineMaxRpm = 532;    // double
}  // namespace telem

// One vehicle's scoring.
namespace scoring {
inline constexpr std::size_t kDriverName = 4;     // char[32]
inline constexpr std::size_t kSector = 102;       // int8: 1, 2, then 0 for the last sector
inline constexpr std::size_t kBestSector1 = 128;  // doubles, s; sector 2's times include sector 1's
inline constexpr std::size_t kBestSector2 = 136;
inline constexpr std::size_t kBestLapTime = 144;
inline constexpr std::size_t kLastSector1 = 152;
inline constexpr std::size_t kLastSector2 = 160;
inline constexpr std::size_t kLastLapTime = 168;
inline constexpr std::size_t kCurSector1 = 176;
inline constexpr std::size_t kCurSector2 = 184;
inline constexpr std::size_t kPlace = 199;       // uint8, 1 for the leader
inline constexpr std::size_t kLapStartEt = 256;  // double, s
}  // namespace scoring

}  // namespace kivo::fakelmu
