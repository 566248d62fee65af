// The iRacing adapter: the Game the game handler polls. It counts the sim as
// running while its shared memory is connected and live, starts the live
// service and the recorder as the sim comes, stops them as it goes (a paused
// sim's session stays on the hub until it goes or ticks again), tells
// the in-session callbacks the player's car and track, and seeks the replay
// for the overlays.
//
// CheckRunning, Stop and the services' start and stop run on the game
// handler's poll task; ImportTelemetryFile and SeekReplay may come from
// other threads (the SDK, the session-info cache and the converter guard
// themselves). Callbacks are registered at start-up, before the first poll.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/logger.h"
#include "pkg/domains/manager.h"
#include "pkg/games/game.h"
#include "pkg/games/iracing/live_service.h"
#include "pkg/games/iracing/recorder.h"
#include "pkg/games/iracing/session_details.h"
#include "pkg/httpclient/client.h"
#include "pkg/irsdk/irsdk.h"
#include "pkg/live/hub.h"
#include "pkg/recording/store.h"
#include "pkg/simdata/lookups.h"

namespace kivo::login {
class UserDetails;
}
namespace kivo::pathhandler {
class PathHandler;
}

namespace kivo::iracing {

inline constexpr std::string_view kWindowTitle = "iRacing.com Simulator";

// What tests and the stand-in sim change; the program uses the defaults.
struct Options {
  // Added to the SDK's defaults (object names, sim-status URL, broadcast name).
  std::vector<irsdk::Option> sdk;
  // RealClock() when null.
  base::Clock* clock = nullptr;
  // The sim-data look-ups' client and id cache; ShortClient() and the
  // process's cache when null.
  const httpclient::Client* client = nullptr;
  simdata::IdCache* id_cache = nullptr;
};

class Iracing final : public games::Game {
 public:
  ~Iracing() override;

  games::LookupKeys IdLookupKeys(const games::CarTrack& car_track) const override;
  std::string GetName() const override { return "iRacing"; }
  std::string GetId() const override { return "iracing"; }
  std::uint16_t SimId() const override { return 2; }
  std::string WindowTitle() const override { return std::string(kWindowTitle); }
  bool IsRunning() const override { return running_; }
  bool CheckRunning(const std::vector<games::Process>& processes) override;
  games::Services GetServices() const override { return services_; }
  void Stop() override;
  Result<void> ImportTelemetryFile(const std::string& path) override;
  bool CanSeekReplay() const override { return true; }
  Result<void> SeekReplay(int session_num, double session_time) override;
  Result<void> ChangeFocusCar(int) override { return {}; }
  Result<void> SetCamera(int, int) override { return {}; }
  Result<void> RegisterGameHandler(games::GameHandler&) override { return {}; }
  void RegisterLapCallback(games::LapCallback callback) override;
  void RegisterSessionFilesCallback(games::SessionFilesCallback callback) override;
  void RegisterLiveTimingCallback(games::LiveTimingCallback callback) override;
  void RegisterInSessionCallback(games::InSessionCallback callback) override;

 private:
  friend std::shared_ptr<Iracing> NewIracing(std::shared_ptr<base::Logger>, const login::UserDetails*,
                                             const pathhandler::PathHandler*, std::shared_ptr<live::Hub>,
                                             std::shared_ptr<recording::Store>, const domains::Manager&, Options);
  // `kept_key`: the session keys' file (none when empty).
  Iracing(std::shared_ptr<base::Logger> logger, const domains::Manager& domains, Options options,
          std::filesystem::path kept_key);

  void StartServices();
  void StopServices();
  void FireInSession();
  void LogErrors(const games::ServiceErrors& errors);

  // Written by the poll task; read from any thread.
  std::atomic<bool> running_ = false;
  games::Services services_;
  const std::shared_ptr<base::Logger> logger_;
  const Options options_;
  base::Clock& clock_;
  std::unique_ptr<irsdk::IRSDK> sdk_;
  SessionInfoReader session_info_;
  SessionKeys keys_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<LiveService> live_;
  std::vector<games::LapCallback> lap_callbacks_;
  std::vector<games::SessionFilesCallback> session_files_callbacks_;
  std::vector<games::LiveTimingCallback> live_timing_callbacks_;
  std::vector<games::InSessionCallback> in_session_callbacks_;
  const domains::Manager& domains_;
};

// Builds the adapter. The user details are accepted and not used; without
// app folders nothing is attached to recorded stints and a local session key
// lasts only as long as the program; without a store the recorder is a shell. `domains` must outlive the adapter.
std::shared_ptr<Iracing> NewIracing(std::shared_ptr<base::Logger> logger, const login::UserDetails* user,
                                    const pathhandler::PathHandler* folders, std::shared_ptr<live::Hub> hub,
                                    std::shared_ptr<recording::Store> store, const domains::Manager& domains,
                                    Options options = {});

}  // namespace kivo::iracing
