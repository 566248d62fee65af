// The seam between the simulator adapters and the rest of the program: the
// Game every adapter implements, the services an adapter is built from, and
// the fixed order in which an adapter's services start and stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/kivotelemetry/lap.h"
#include "pkg/livetiming/data.h"

namespace kivo::games {

// The recordings already hold every stint of the telemetry file given to ImportTelemetryFile.
inline constexpr Sentinel kAlreadyImported{"the recordings hold its stints already"};

class GameHandler;

// One entry of a process snapshot; only the executable's file name is used.
struct Process {
  std::string ExeFile;
};

// A car and track as a live session has them.
struct CarTrack {
  std::int64_t CarID = 0;
  std::int64_t TrackID = 0;
  std::string CarName;
  std::string TrackName;
};

// The keys under which the sim-data service knows a sim's car and track.
struct LookupKeys {
  std::string car;
  std::string track;
};

using InSessionCallback = std::function<void(int car_id, int track_id)>;
using LapCallback = std::function<void(const kivotelemetry::Lap& lap)>;
using LiveTimingCallback = std::function<void(const livetiming::FullData& state)>;
using SessionFilesCallback =
    std::function<void(const std::string& session_key, std::uint16_t sim_id, std::uint16_t car_id,
                       std::uint16_t track_id, const std::vector<kivotelemetry::FileDataV2>& files)>;

class LiveService {
 public:
  virtual ~LiveService() = default;
  virtual bool IsImplemented() const = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
};

class RecorderService {
 public:
  virtual ~RecorderService() = default;
  virtual bool IsImplemented() const = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
};

class TelemetryUploadService {
 public:
  virtual ~TelemetryUploadService() = default;
  virtual bool IsImplemented() const = 0;
  virtual Result<std::vector<kivotelemetry::Lap>> ManualTelemetryParse(const std::string& path) = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
};

class TelemetryStreamService {
 public:
  virtual ~TelemetryStreamService() = default;
  virtual Result<void> ChangeFocusCar(int car) = 0;
  virtual bool IsImplemented() const = 0;
  virtual Result<void> RegisterGameHandler(GameHandler& handler) = 0;
  virtual Result<void> SetCamera(int camera, int camera_set) = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop() = 0;
};

class SetupSyncService {
 public:
  virtual ~SetupSyncService() = default;
  virtual void AddPriorityFilesToQueue(int car_id, int track_id) = 0;
};

// The overlays' view of a game.
class ReplayControl {
 public:
  virtual ~ReplayControl() = default;
  virtual bool CanSeekReplay() const = 0;
  // Shows the replay of that session at `session_time` s.
  virtual Result<void> SeekReplay(int session_num, double session_time) = 0;
};

// An adapter's service slots; each is empty or holds one service.
struct Services {
  std::shared_ptr<TelemetryUploadService> TelemetryUpload;
  std::shared_ptr<TelemetryStreamService> TelemetryStream;
  std::shared_ptr<SetupSyncService> SetupSync;
  std::shared_ptr<LiveService> Live;
  std::shared_ptr<RecorderService> Recorder;
};

// What starting or stopping services gave: each failure in the order tried,
// and a summary when there was any ("Error starting %d services").
struct ServiceErrors {
  std::vector<Error> failures;
  std::optional<Error> summary;
};

// Starts upload, stream, live and recorder, each that is filled and
// implemented; a failure does not stop the others.
ServiceErrors StartServices(const Services& services);
// Stops live, recorder, upload and stream with the same rules.
ServiceErrors StopServices(const Services& services);

class Game : public ReplayControl {
 public:
  // Points the sim's camera at another car.
  virtual Result<void> ChangeFocusCar(int car) = 0;
  // The poll step: decides whether the sim runs, starts or stops the game's
  // services accordingly and returns whether it runs now. Runs on the
  // handler's poll task and should return within a few seconds.
  virtual bool CheckRunning(const std::vector<Process>& processes) = 0;
  // Unique among games, and the Sim of the live sessions it publishes.
  virtual std::string GetId() const = 0;
  // For logs.
  virtual std::string GetName() const = 0;
  virtual Services GetServices() const = 0;
  virtual LookupKeys IdLookupKeys(const CarTrack& car_track) const = 0;
  // Converts a telemetry file the user picked into recordings; fails with
  // kAlreadyImported when they hold all of it already.
  virtual Result<void> ImportTelemetryFile(const std::string& path) = 0;
  // What the last CheckRunning decided.
  virtual bool IsRunning() const = 0;
  virtual Result<void> RegisterGameHandler(GameHandler& handler) = 0;
  virtual void RegisterInSessionCallback(InSessionCallback callback) = 0;
  virtual void RegisterLapCallback(LapCallback callback) = 0;
  virtual void RegisterLiveTimingCallback(LiveTimingCallback callback) = 0;
  virtual void RegisterSessionFilesCallback(SessionFilesCallback callback) = 0;
  // Shows another camera (the ids of a livetiming::Camera).
  virtual Result<void> SetCamera(int camera, int camera_set) = 0;
  // The sim's id in uploads, look-ups and cache keys; 0 when it has none.
  virtual std::uint16_t SimId() const = 0;
  // Stops the game's services and releases the sim's resources; called once,
  // at shutdown, on the poll task.
  virtual void Stop() = 0;
  // The title of the sim's main window.
  virtual std::string WindowTitle() const = 0;
};

}  // namespace kivo::games
