// The desktop program's adapter for Le Mans Ultimate (and rFactor 2): on each
// poll of the game handler it decides whether the game runs, installs the
// game plug-in while it does not, and while it runs keeps the plug-in's
// buffers open and feeds every telemetry update to the lap builder and the
// live service. CheckRunning and Stop run on the poll task only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/logger.h"
#include "pkg/domains/manager.h"
#include "pkg/games/game.h"
#include "pkg/games/rf2/lap_builder.h"
#include "pkg/games/rf2/live_service.h"
#include "pkg/games/rf2/reader.h"
#include "pkg/live/hub.h"
#include "pkg/rf2sdk/rf2sdk.h"

namespace kivo::rf2 {

struct Options {
  std::shared_ptr<base::Logger> logger;
  std::shared_ptr<live::Hub> hub;           // no live service without one
  std::optional<domains::Manager> domains;  // for the id look-up of finished laps
  // Where Steam may live, tried in order (DefaultSteamFolders() when empty).
  std::vector<std::filesystem::path> steam_folders;
  // The plug-in file's bytes (the copy the program carries when empty).
  std::function<Result<std::string>()> plugin_file;
  IdLookup lookup;  // replaces the sim-data look-up (tests)
  base::Clock* clock = nullptr;
  rf2sdk::RetrySleep retry_sleep = rf2sdk::DefaultRetrySleep();
};

class Rf2 final : public games::Game {
 public:
  explicit Rf2(Options options);
  ~Rf2() override;

  bool CanSeekReplay() const override { return false; }
  Result<void> SeekReplay(int session_num, double session_time) override;
  Result<void> ChangeFocusCar(int car) override;
  bool CheckRunning(const std::vector<games::Process>& processes) override;
  std::string GetId() const override { return "rf2"; }
  std::string GetName() const override { return "rFactor2"; }
  games::Services GetServices() const override { return services_; }
  games::LookupKeys IdLookupKeys(const games::CarTrack& car_track) const override;
  Result<void> ImportTelemetryFile(const std::string& path) override;
  bool IsRunning() const override { return is_running_; }
  Result<void> RegisterGameHandler(games::GameHandler& handler) override;
  void RegisterInSessionCallback(games::InSessionCallback callback) override;
  void RegisterLapCallback(games::LapCallback callback) override;
  void RegisterLiveTimingCallback(games::LiveTimingCallback callback) override;
  void RegisterSessionFilesCallback(games::SessionFilesCallback callback) override;
  Result<void> SetCamera(int camera, int camera_set) override;
  std::uint16_t SimId() const override { return 3; }
  void Stop() override;
  std::string WindowTitle() const override { return "Le Mans Ultimate"; }

  // The registered lap callbacks, in registration order.
  std::vector<games::LapCallback> GetLapCallbacks() const;

 private:
  void CheckPlugin();
  Result<void> CheckPluginInstall();
  void StartServices();
  void StopServices();

  Options options_;
  std::shared_ptr<base::Logger> logger_;
  rf2sdk::Rf2Sdk sdk_;
  std::vector<games::LapCallback> lap_callbacks_;
  std::shared_ptr<LapBuilder> lap_builder_;
  std::shared_ptr<LiveService> live_;
  games::Services services_;
  std::unique_ptr<Reader> reader_;
  bool is_running_ = false;
  bool plugin_checked_ = false;
  std::string plugin_error_msg_;
};

// The adapter with the program's logger, live hub and endpoint set.
std::shared_ptr<Rf2> NewRf2(std::shared_ptr<base::Logger> logger, std::shared_ptr<live::Hub> hub,
                            const domains::Manager& domains);

// Whether the process list holds the game ("Le Mans Ultimate.exe" or "rFactor2.exe", any case).
bool GameRuns(const std::vector<games::Process>& processes);

// The plug-in file the program carries.
Result<std::string> CarriedPluginFile();

}  // namespace kivo::rf2
