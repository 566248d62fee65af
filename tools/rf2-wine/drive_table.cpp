// rf2-drive-table: writes the driven laps the Windows stand-in game plays
// (drive_table.h). It drives the driving model round a track layout, out of
// the pit box and round the out-lap, then keeps LAPS laps from the line on,
// session time and lap starts counted from there.
//
// usage: rf2-drive-table TRACK_LAYOUT LAPS PACE SEED OUT
// Prints "lap n=<lap> start=<s> time=<s>" for each lap of the table.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "drive_table.h"
#include "fake-iracing/driver.h"
#include "pkg/base/file.h"

namespace {

using namespace kivo;

constexpr int kMaxLaps = 50;

struct Options {
  std::string layout;
  int laps = 0;
  double pace = 1;
  std::uint32_t seed = 1;
};

template <class T>
bool Parse(std::string_view text, T& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc{} && end == text.data() + text.size();
}

drive_table::Row RowOf(const fakeiracing::CarState& s, double shift, int first_lap) {
  drive_table::Row row{};
  row.x = s.pose.x;
  row.y = s.pose.y;
  row.speed = s.speed;
  row.throttle = s.throttle;
  row.brake = s.brake;
  row.clutch = s.clutch;
  row.steering = std::clamp(-s.steering / (drive_table::kSteeringRange / 2 * std::numbers::pi / 180), -1.0, 1.0);
  row.rpm = s.rpm;
  row.fuel = s.fuel;
  row.lap_distance = s.lap_dist;
  row.lap_start = s.session_time - s.lap_current_time - shift;
  row.lap = s.lap - first_lap;
  row.gear = s.gear;
  row.in_pits = s.on_pit_road ? 1 : 0;
  return row;
}

struct Table {
  std::vector<drive_table::Row> rows;
  double track_length = 0;
};

// The rows end with the step that crosses the line after the last lap, so
// every lap's time is in the table.
Result<Table> Drive(const Options& options) {
  auto track = fakeiracing::Track::Load(options.layout);
  if (!track) return Fail(std::move(track.error()));
  Table table{.rows = {}, .track_length = track->length()};
  fakeiracing::DriveOptions drive;
  drive.pace = options.pace;
  drive.seed = options.seed;
  fakeiracing::Driver driver(std::move(*track), drive, 0.0);
  // Out of the box and round the out-lap, to the line.
  while (driver.state().lap < 1) {
    driver.Step(drive_table::kStep);
    if (driver.state().session_time > 3600) return Fail("the car never reached the line");
  }
  const int first_lap = driver.state().lap;
  const double shift = driver.state().session_time - drive_table::kStep;
  for (;;) {
    if (table.rows.size() == drive_table::kMaxRows) return Fail("the laps are longer than a table holds");
    table.rows.push_back(RowOf(driver.state(), shift, first_lap));
    if (table.rows.back().lap == options.laps) return table;
    driver.Step(drive_table::kStep);
  }
}

Result<void> Write(const std::filesystem::path& out, const Table& table) {
  drive_table::Header header{};
  std::memcpy(header.magic, drive_table::kMagic, sizeof header.magic);
  header.version = drive_table::kVersion;
  header.rows = static_cast<std::uint32_t>(table.rows.size());
  header.row_size = sizeof(drive_table::Row);
  header.step = drive_table::kStep;
  header.track_length = table.track_length;
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(table.rows.data()), table.rows.size() * sizeof(drive_table::Row));
  return base::WriteFileAtomic(out, bytes, out.filename().string() + ".tmp");
}

void SayLaps(const std::vector<drive_table::Row>& rows) {
  for (std::size_t k = 1; k < rows.size(); ++k) {
    if (rows[k].lap == rows[k - 1].lap) continue;
    std::printf("lap n=%d start=%.3f time=%.3f\n", rows[k - 1].lap, rows[k - 1].lap_start,
                rows[k].lap_start - rows[k - 1].lap_start);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (argc != 6 || !Parse(argv[2], options.laps) || options.laps < 1 || options.laps > kMaxLaps ||
      !Parse(argv[3], options.pace) || !(options.pace >= 0.5 && options.pace <= 2) || !Parse(argv[4], options.seed)) {
    std::fprintf(stderr, "usage: rf2-drive-table TRACK_LAYOUT LAPS(1-%d) PACE(0.5-2) SEED OUT\n", kMaxLaps);
    return 2;
  }
  options.layout = argv[1];
  auto table = Drive(options);
  Result<void> written = table ? Write(argv[5], *table) : Fail(std::move(table.error()));
  if (!written) {
    std::fprintf(stderr, "rf2-drive-table: %s\n", written.error().message().c_str());
    return 1;
  }
  SayLaps(table->rows);
  return 0;
}
