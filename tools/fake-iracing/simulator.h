// The stand-in sim's image: it creates the sim's mapping and data-valid
// event, lays out the header, variable table and session info of a replayed
// telemetry file, and on each Step publishes the next record into the
// rotating buffers with the tick and begin-word protocol (or, sim-like,
// with the tick alone in buffers laid out apart), then sets the event.
// While "driving" every published record also goes to a telemetry file that
// is held busy. Given a track layout, a driver laps it instead and each
// record is the template's first with the driven car's channels. Thread-safe; the mapping and event it created are
// removed again when it goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driven_record.h"
#include "driver.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/irsdk/image_writer.h"
#include "pkg/irsdk/source.h"
#include "pkg/shm/event.h"
#include "pkg/shm/memory.h"
#include "replay.h"
#include "replay_tape.h"
#include "telemetry_file.h"

namespace kivo::fakeiracing {

struct Config {
  std::filesystem::path ibt;
  std::string mapName{irsdk::kMemMapName};
  std::string eventName{irsdk::kDataValidEventName};
  std::int32_t numBuf = 3;
  irsdk::Publishing publishing = irsdk::Publishing::kPacked;
  std::filesystem::path telemetryDir = std::filesystem::temp_directory_path();
  // A track layout to drive round; empty: the file's records are replayed.
  std::filesystem::path driveTrack;
  DriveOptions drive;
  // Session seconds that pass in each real one while driving.
  double timeScale = 1;
};

// A whole lap the driver finished.
struct FinishedLap {
  std::int32_t lap = 0;
  double time = 0;
};

struct Parked {
  std::filesystem::path path;
  std::int32_t records = 0;
};

// The variable table the image lays out: the file's, and while driving the
// live-only variables after it.
struct ImageTable {
  std::vector<std::uint8_t> table;
  std::int32_t numVars = 0;
  std::int32_t bufLen = 0;
  std::map<std::string, ibtTelemetry::VarHeader> vars;
};

class Simulator {
 public:
  static Result<std::unique_ptr<Simulator>> Start(const Config& config);
  ~Simulator();

  // Publishes the next record (the replay loops) and signals the event.
  Result<void> Step();
  void SetConnected(bool connected);
  // Empties the variable table (NumVars 0), as the sim does between
  // sessions, or lays it out again.
  void SetTableCleared(bool cleared);
  // Replaces the session-info text (a new session-info update).
  void SetSessionInfo(std::string text);
  std::int32_t lastTick() const;
  std::int64_t steps() const;
  const Replay& replay() const { return replay_; }
  // The whole laps finished since the last call (driving only).
  std::vector<FinishedLap> TakeFinishedLaps();

  // Shows the replay from a session time (by default the start of the last
  // whole lap), the car driving on meanwhile; returns where it starts.
  Result<double> PlayReplay(std::optional<double> from);
  void StopReplay();
  // A broadcast the program sent: camera and replay commands.
  void HandleBroadcast(int command, int arg1, std::int64_t lParam);

  // Starts a telemetry file in the configured folder and names it in the
  // session info (a new session-info update).
  Result<std::filesystem::path> StartDriving();
  Result<Parked> StopDriving();

 private:
  Simulator(Replay replay, ImageTable table, const Config& config, irsdk::ImageSpec spec, shm::Memory mem,
            shm::NamedEvent event, std::optional<Track> track);
  // Drives one step: the image's record in record_, the file's part returned.
  std::span<const std::uint8_t> DriveLocked(std::int32_t tick);
  std::span<std::uint8_t> image();
  void WriteSessionInfoLocked() KIVO_REQUIRES(mu_);

  const Replay replay_;
  const ImageTable table_;
  std::string sessionInfo_ KIVO_GUARDED_BY(mu_);
  std::string diskFile_ KIVO_GUARDED_BY(mu_);
  const Config config_;
  const irsdk::ImageWriter writer_;
  mutable base::Mutex mu_;
  shm::Memory mem_;
  shm::NamedEvent event_;
  std::int64_t steps_ = 0;
  std::int32_t lastTick_ = 0;
  int drives_ = 0;
  std::optional<BusyTelemetryFile> driving_;
  std::optional<Driver> driver_;
  std::optional<DrivenRecord> driven_;
  std::vector<std::uint8_t> record_;  // the driven record being published
  std::vector<std::uint8_t> disk_;    // its part the telemetry file holds
  std::vector<FinishedLap> finished_;
  ReplayTape tape_;
  struct Camera {
    int car = 0, group = 1, camera = 1;
  } camera_;
};

}  // namespace kivo::fakeiracing
