// The driven laps the Windows stand-in game plays for its player's car, as
// rf2-drive-table writes them from the driving model: a header, then one row
// per 0.02 s physics step of session time, the row for step k being the car
// after it (at session time 0.02 (k + 1)). Laps are numbered from 0, the
// first starting at the line just before the first row. Little-endian; both
// sides include this header, the Windows one without a C++ library.
#pragma once

#include <stdint.h>

namespace drive_table {

inline constexpr char kMagic[8] = {'K', 'I', 'V', 'O', 'D', 'R', 'V', 'T'};
inline constexpr uint32_t kVersion = 1;
inline constexpr double kStep = 0.02;
// About 87 minutes of driving: what a reader allocates at most.
inline constexpr uint32_t kMaxRows = 1u << 18;
// The game's wheel, degrees lock to lock: what `Row::steering` is a share of.
inline constexpr double kSteeringRange = 540;

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t rows;
  uint32_t row_size;
  uint32_t reserved;
  double step;          // s
  double track_length;  // m
};

struct Row {
  double x, y;                     // m, on the track's plane
  double speed;                    // m/s
  double throttle, brake, clutch;  // 0..1
  double steering;                 // -1..1 of full lock, right positive as the game counts
  double rpm;
  double fuel;          // l
  double lap_distance;  // m into the lap
  double lap_start;     // s, when the lap's line was crossed
  int32_t lap, gear, in_pits, reserved;
};

static_assert(sizeof(Header) == 40);
static_assert(sizeof(Row) == 104);

}  // namespace drive_table
