/*
 * Collects the player's samples tick by tick and cuts them into laps. Each new telemetry version
 * buffers one sample for every channel but the lap distance; the next scoring update that agrees
 * on the lap number fills that channel by interpolation and moves the buffer into the current lap.
 * A changed lap number finishes the lap, and ProcessLap queues it for HandOver, which runs the
 * callbacks on another task. Ticks are ignored until Start has succeeded. mu_ guards the lap
 * state, queue_mu_ only the pointer to the queue.
 */
#include "pkg/games/rf2/lap_builder.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include "pkg/channels/weather.h"
#include "pkg/games/rf2/uuid7.h"
#include "pkg/kivotelemetry/format.h"

namespace kivo::rf2 {

namespace {

struct ChannelRow {
  const char* name;
  const char* unit;
  std::uint16_t type;
  std::uint16_t bytes;
};

// A row's position is its index in the sample buffers, so the order must match AddTelemetry. The
// byte count must match the type appended there: 8 for the two doubles, 4 for the rest, since
// ProcessLap divides by it to count samples.
constexpr std::array<ChannelRow, kLapChannels> kRows{{
    {"throttle", "%", kivotelemetry::kDataTypeFloat, 4},
    {"brake", "%", kivotelemetry::kDataTypeFloat, 4},
    {"clutch", "%", kivotelemetry::kDataTypeFloat, 4},
    {"steeringAngle", "rad", kivotelemetry::kDataTypeFloat, 4},
    {"speed", "m/s", kivotelemetry::kDataTypeFloat, 4},
    {"time", "s", kivotelemetry::kDataTypeFloat, 4},
    {"lapDistance", "%", kivotelemetry::kDataTypeFloat, 4},
    {"longitude", "m", kivotelemetry::kDataTypeFloat, 8},
    {"latitude", "m", kivotelemetry::kDataTypeFloat, 8},
    {"gear", "", kivotelemetry::kDataTypeInt, 4},
    {"fuelLevel", "l", kivotelemetry::kDataTypeFloat, 4},
}};
// The index of the lapDistance row, which AddTelemetry leaves out and FlushScoringBuffer fills.
constexpr std::size_t kLapDistance = 6;
// Only stated in the channel headers: samples are stored as the ticks bring them, without
// resampling.
constexpr std::uint16_t kFreq = 50;

template <class T>
void Append(kivotelemetry::Bytes& out, T value) {
  // The value's bytes are copied as they lie in memory, so the samples are little-endian only on a
  // little-endian host.
  static_assert(std::endian::native == std::endian::little);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

double Speed(const rf2sdk::VehicleTelemetry& car) {
  const rf2sdk::Vec3 v = car.LocalVelocity;
  return std::sqrt(v.X * v.X + v.Y * v.Y + v.Z * v.Z);
}

}  // namespace

std::string CarName(const std::string& vehicle_name) {
  // Without a '#', find gives npos and substr keeps the whole name.
  std::string name = vehicle_name.substr(0, vehicle_name.find('#'));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  return name;
}

// clock_ reads options_, not the moved-from parameter, so options_ must stay declared before it in
// the class.
LapBuilder::LapBuilder(LapBuilderOptions options)
    : options_(std::move(options)), clock_(options_.clock != nullptr ? *options_.clock : base::RealClock()) {
  if (!options_.logger) options_.logger = base::NullLogger();
}

LapBuilder::~LapBuilder() { (void)Stop(); }  // Stop never fails

Result<std::vector<kivotelemetry::Lap>> LapBuilder::ManualTelemetryParse(const std::string& /*path*/) {
  return std::vector<kivotelemetry::Lap>{};
}

Result<void> LapBuilder::Start() {
  std::lock_guard lock(mu_);
  if (active_) return {};
  options_.logger->Debug("Starting rFactor telemetry upload service");
  // Made before anything is reset, so a failure here leaves the builder inactive with its old
  // state untouched.
  auto id = NewUuid7(clock_.WallNow());
  if (!id) return Fail(std::move(id.error()));
  session_id_ = std::move(*id);
  curr_lap_.reset();
  previous_telemetry_header_.reset();
  previous_scoring_header_ = {};
  previous_vehicle_scoring_ = {};
  for (auto& channel : scoring_update_buffer_) channel.clear();
  scoring_update_buffer_len_ = 0;
  has_processed_first_tick_ = false;
  // Each start gets a new queue, because Stop closed the old one. The task holds its own
  // reference, so it stays with this queue even after a later start replaces lap_channel_.
  auto laps = std::make_shared<base::Queue<kivotelemetry::Lap>>(5);
  {
    std::lock_guard queue_lock(queue_mu_);
    lap_channel_ = laps;
  }
  if (auto started = hand_over_.Start([this, laps](const Context& ctx) { HandOver(ctx, laps); }); !started) {
    return started;
  }
  // Set last: if the task did not start, ticks stay ignored and Start can be tried again.
  active_ = true;
  return {};
}

Result<void> LapBuilder::Stop() {
  // A tick waiting for room on a full queue lets go of the lock once it is closed.
  if (auto laps = Laps()) {
    laps->Close();
    laps->Clear();
  }
  {
    std::lock_guard lock(mu_);
    if (!active_) return {};
    options_.logger->Debug("Stopping rFactor telemetry upload service");
    active_ = false;
  }
  // Called with mu_ released, so a tick arriving meanwhile can take the lock, see that active_ is
  // false and return.
  hand_over_.Stop();
  return {};
}

std::shared_ptr<base::Queue<kivotelemetry::Lap>> LapBuilder::Laps() {
  std::lock_guard lock(queue_mu_);
  return lap_channel_;
}

void LapBuilder::HandOver(const Context& ctx, std::shared_ptr<base::Queue<kivotelemetry::Lap>> laps) {
  while (!ctx.Done()) {
    auto lap = laps->Pop();
    if (!lap) return;
    // Without a callback source the laps are still taken out, which keeps the queue from filling
    // up and blocking the reader task.
    if (!options_.get_lap_callbacks) continue;
    // The callbacks are fetched anew for each lap, so a change in the list counts from the next
    // lap on.
    for (const auto& callback : options_.get_lap_callbacks()) callback(*lap);
  }
}

void LapBuilder::Tick(const Snapshot& snapshot) {
  std::lock_guard lock(mu_);
  if (!active_) return;
  auto player = rf2sdk::Player(*snapshot.scoring);
  if (!player) return;
  auto car = rf2sdk::Vehicle(*snapshot.telemetry, player->Id);
  if (!car) return;
  Refresh(snapshot, *player, *car);
}

void LapBuilder::Refresh(const Snapshot& snapshot, const rf2sdk::VehicleScoring& player,
                         const rf2sdk::VehicleTelemetry& car) {
  // The first tick is remembered and then processed like the others; as its scoring header now
  // equals the previous one, it cannot cause a flush. Later ticks with an unchanged telemetry
  // version are repeats and would store the same sample twice.
  if (!previous_telemetry_header_) {
    previous_telemetry_header_ = snapshot.telemetryHeader;
    previous_scoring_header_ = snapshot.scoringHeader;
    previous_vehicle_scoring_ = player;
  } else if (snapshot.telemetryHeader.VersionUpdateBegin == previous_telemetry_header_->VersionUpdateBegin) {
    return;
  }
  const std::int32_t lap_number = car.LapNumber;
  if (!curr_lap_) {
    ResetCurrLap(snapshot, player, car);
    // Recording may have begun in the middle of this lap. Laps opened by a change of lap number
    // keep the default flags of 0.
    curr_lap_->flags = kivotelemetry::LapIncomplete;
    options_.logger->Debug("rF2 lap started", {{"lap", lap_number}});
  } else if (curr_lap_->lapNumber != lap_number) {
    // The first tick of the new lap supplies the end time and fuel of the old one. Any change of
    // number counts, also a lower one after a session restart, where the lap time can be negative.
    curr_lap_->lapTime = car.ElapsedTime - curr_lap_->startTime;
    curr_lap_->fuelAtEnd = static_cast<float>(car.Fuel);
    ProcessLap();
    ResetCurrLap(snapshot, player, car);
    options_.logger->Debug("rF2 lap started", {{"lap", lap_number}});
  }
  // Must come before the flush, so that the current sample is counted and receives the distance of
  // the current scoring update.
  AddTelemetry(car);
  if (snapshot.scoringHeader.VersionUpdateBegin != previous_scoring_header_.VersionUpdateBegin) {
    FlushScoringBuffer(snapshot, player, car);
  }
  previous_telemetry_header_ = snapshot.telemetryHeader;
  previous_scoring_header_ = snapshot.scoringHeader;
  previous_vehicle_scoring_ = player;
}

void LapBuilder::ResetCurrLap(const Snapshot& snapshot, const rf2sdk::VehicleScoring& player,
                              const rf2sdk::VehicleTelemetry& car) {
  Lap lap;
  lap.lapNumber = car.LapNumber;
  lap.startTime = car.ElapsedTime;
  lap.fuelAtStart = static_cast<float>(car.Fuel);
  lap.realTime = std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch()).count();
  lap.trackName = rf2sdk::CString(snapshot.scoring->ScoringInfo.TrackName);
  lap.carName = CarName(rf2sdk::CString(player.VehicleName));
  curr_lap_ = std::move(lap);
}

void LapBuilder::AddTelemetry(const rf2sdk::VehicleTelemetry& car) {
  auto& b = scoring_update_buffer_;
  Append(b[0], static_cast<float>(car.RawThrottle));
  Append(b[1], static_cast<float>(car.RawBrake));
  Append(b[2], static_cast<float>(car.RawClutch));
  Append(b[3], static_cast<float>(car.RawSteering));
  Append(b[4], static_cast<float>(Speed(car)));
  Append(b[5], static_cast<float>(car.ElapsedTime));
  Append(b[7], double{car.Position.X});
  Append(b[8], double{car.Position.Z});
  Append(b[9], std::int32_t{car.Gear});
  Append(b[10], static_cast<float>(car.Fuel));
  ++scoring_update_buffer_len_;
}

void LapBuilder::FlushScoringBuffer(const Snapshot& snapshot, const rf2sdk::VehicleScoring& player,
                                    const rf2sdk::VehicleTelemetry& car) {
  const auto lap16 = static_cast<std::int16_t>(car.LapNumber);
  // Around the finish line scoring can still report the other lap. The samples then stay buffered
  // until a later update agrees.
  if (player.TotalLaps != lap16) return;
  const double length = snapshot.scoring->ScoringInfo.LapDist;
  // The spread starts at 0 when scoring has moved to this lap since the previous tick, as the old
  // distance belongs to another lap; otherwise it starts at the previous distance, with negatives
  // taken as 0.
  const double a = previous_vehicle_scoring_.TotalLaps != lap16 && has_processed_first_tick_
                       ? 0.0
                       : std::max(double{previous_vehicle_scoring_.LapDistance}, 0.0);
  const double b = std::min(std::max(double{player.LapDistance}, 0.0), length);
  const std::size_t n = scoring_update_buffer_len_;
  // Counting from 1 gives the last sample exactly b, while a already belongs to the flush before.
  // With a = 100, b = 200, n = 10 and a length of 1000, the fractions run 0.11, 0.12 and so on to
  // 0.20.
  for (std::size_t i = 1; i <= n; ++i) {
    // Without a lap length there is no fraction to give; 0 keeps the samples finite.
    const double fraction = length > 0 ? (a + (b - a) * static_cast<double>(i) / static_cast<double>(n)) / length : 0;
    Append(scoring_update_buffer_[kLapDistance], static_cast<float>(fraction));
  }
  for (std::size_t k = 0; k < kLapChannels; ++k) {
    auto& from = scoring_update_buffer_[k];
    auto& to = curr_lap_->telemetry[k];
    to.insert(to.end(), from.begin(), from.end());
    from.clear();
  }
  curr_lap_->hasTelemetry = true;
  scoring_update_buffer_len_ = 0;
  has_processed_first_tick_ = true;
}

void LapBuilder::ProcessLap() {
  Lap& done = *curr_lap_;
  options_.logger->Debug("Processing lap", {{"number", done.lapNumber}, {"time", done.lapTime}});
  // Stays at its defaults when there is no look-up or it fails; the lap is handed over all the
  // same.
  simdata::StandardIds ids;
  if (options_.lookup) {
    auto found = options_.lookup(Context(), done.carName, done.trackName);
    if (found) {
      ids = *found;
    } else {
      options_.logger->Error("Failed to get standardised IDs",
                             {{"car", done.carName}, {"track", done.trackName}, {"error", found.error().message()}});
    }
  }
  kivotelemetry::Lap lap;
  lap.Version = 2;
  lap.SimId = 3;
  lap.CarId = ids.car;
  lap.TrackId = ids.track;
  lap.StartTime = done.startTime;
  lap.LapTime = done.lapTime;
  lap.FuelAtStart = done.fuelAtStart;
  lap.FuelAtEnd = done.fuelAtEnd;
  lap.Flags = done.flags;
  lap.SimDate = 0;
  lap.RealDate = done.realTime;
  lap.SessionWeather = channels::UnknownSessionWeather();
  lap.SessionId = session_id_;
  lap.CarName = done.carName;
  lap.TrackName = done.trackName;
  // A lap that never saw an agreeing scoring update goes out without channels.
  if (done.hasTelemetry) {
    // Sample data starts after the telemetry header and all channel headers, and each channel's
    // data follows directly on the one before.
    std::uint32_t data_ptr = static_cast<std::uint32_t>(kivotelemetry::kTelemetryHeaderSize +
                                                        kivotelemetry::kChannelHeaderSize * kLapChannels);
    for (std::size_t k = 0; k < kLapChannels; ++k) {
      const ChannelRow& row = kRows[k];
      const kivotelemetry::ChannelFormat format = kivotelemetry::FormatOf(row.name);
      kivotelemetry::ChannelWithData channel;
      // The offset just past this channel's own header, where the next header begins; for the last
      // channel that is the start of the sample data.
      channel.Channel.NextAddr =
          static_cast<std::uint32_t>(kivotelemetry::kTelemetryHeaderSize + kivotelemetry::kChannelHeaderSize * (k + 1));
      channel.Channel.DataPtr = data_ptr;
      channel.Channel.NData = static_cast<std::uint32_t>(done.telemetry[k].size() / row.bytes);
      channel.Channel.DataType = row.type;
      channel.Channel.DataLen = row.bytes;
      channel.Channel.Freq = kFreq;
      channel.Channel.Shift = format.Shift;
      channel.Channel.Mul = format.Mul;
      channel.Channel.Scale = format.Scale;
      channel.Channel.Dps = format.Dps;
      channel.Channel.SetName(row.name);
      channel.Channel.SetUnit(row.unit);
      channel.Data = std::move(done.telemetry[k]);
      // Takes the size from channel.Data, because the lap's own buffer has just been moved from.
      data_ptr += static_cast<std::uint32_t>(channel.Data.size());
      lap.Telemetry.push_back(std::move(channel));
    }
  }
  Laps()->Push(std::move(lap));
}

}  // namespace kivo::rf2
