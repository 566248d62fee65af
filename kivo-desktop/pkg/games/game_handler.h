// The list of games, a poll every 5 s for running simulators (one process
// snapshot per poll, every game asked in the order added), and the stopping
// of every game at shutdown.
//
// The handler has no lock: games and callbacks are added during start-up,
// before the first poll, and only read afterwards (from any task).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"
#include "pkg/games/game.h"
#include "pkg/livetiming/data.h"
#include "pkg/services/servicehandler/service_handler.h"

namespace kivo::games {

using SnapshotFunc = std::function<Result<std::vector<Process>>()>;

struct HandlerOptions {
  // RealClock() when null.
  base::Clock* clock = nullptr;
  base::Duration check_interval = std::chrono::seconds(5);
  // ProcessSnapshot() of /proc when empty.
  SnapshotFunc snapshot;
  // How long Stop waits for the games to stop once the poll task has the exit token.
  base::Duration stop_limit = std::chrono::seconds(10);
};

struct SimState {
  bool running = false;  // the last poll's result: any game running
  bool checked = false;  // a poll has finished
};

class GameHandler final : public servicehandler::GameHandler {
 public:
  // Starts the poll task at once; its first check comes one interval later.
  explicit GameHandler(std::shared_ptr<base::Logger> logger, HandlerOptions options = {});
  // Stops, then waits for the poll task to end, however long the games take.
  ~GameHandler() override;
  GameHandler(const GameHandler&) = delete;
  GameHandler& operator=(const GameHandler&) = delete;

  // Registers the handler with the game (its error is ignored), appends it and
  // passes it to every add-game callback.
  void AddGame(std::shared_ptr<Game> game);
  // In the order added.
  const std::vector<std::shared_ptr<Game>>& Games() const { return games_; }
  // For every game added afterwards.
  void RegisterAddGameCallback(std::function<void(Game&)> callback);
  // The first game whose GetId is `id`, else "Game '<id>' not found".
  Result<std::shared_ptr<Game>> GetGame(std::string_view id) const;
  // (false, false) until the first poll has finished.
  SimState SimRunning() const;

  void RegisterSetCamerasCallback(SetCamerasCallback callback) override;
  void CallSetCamerasCallbacks(const std::vector<livetiming::Camera>& cameras) const;

  // Hands the poll task the exit token (waiting for a check in progress), then
  // waits up to the stop limit for it to stop every game, so that what a game
  // finishes while stopping (a recording being converted) is not lost at
  // exit; past the limit it logs a warning and returns. Idempotent; not from
  // a game's own CheckRunning or Stop.
  void Stop();

 private:
  void CheckGames(const Context& ctx);
  void Poll();

  std::shared_ptr<base::Logger> logger_;
  base::Clock& clock_;
  base::Duration check_interval_;
  SnapshotFunc snapshot_;
  base::Duration stop_limit_;

  std::vector<std::shared_ptr<Game>> games_;
  std::vector<std::function<void(Game&)>> add_game_callbacks_;
  std::vector<SetCamerasCallback> set_cameras_callbacks_;
  std::atomic<bool> sim_running_{false};
  std::atomic<bool> checked_{false};

  base::Signal exit_;        // the exit token
  base::Signal exit_taken_;  // the poll task has the token
  base::Signal games_stopped_;
  base::Task poll_;
};

}  // namespace kivo::games
