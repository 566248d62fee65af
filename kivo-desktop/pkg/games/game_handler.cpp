/*
 * Polls the games for running simulators and stops them at shutdown, both on one task, so a game's
 * CheckRunning and Stop never overlap. CheckGames waits for a tick or an exit signal; on a tick,
 * Poll hands one process snapshot to each game and publishes the combined result in two atomics
 * that SimRunning reads. Stop and the poll task work in two steps: exit_ is answered by
 * exit_taken_, and games_stopped_ follows once the games have stopped. The game and callback lists
 * have no lock and must be filled before the first poll.
 */
#include "pkg/games/game_handler.h"

#include <utility>

#include "pkg/base/waiter.h"
#include "pkg/games/process_snapshot.h"

namespace kivo::games {

GameHandler::GameHandler(std::shared_ptr<base::Logger> logger, HandlerOptions options)
    : logger_(std::move(logger)),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      check_interval_(options.check_interval),
      snapshot_(options.snapshot ? std::move(options.snapshot) : SnapshotFunc([] { return ProcessSnapshot(); })),
      stop_limit_(options.stop_limit) {
  (void)poll_.Start([this](const Context& ctx) { CheckGames(ctx); });  // a new task: nothing to refuse
}

GameHandler::~GameHandler() {
  // Stop may give up at its limit while a game is still stopping; poll_.Stop then waits for the
  // task, which uses this object's members.
  Stop();
  poll_.Stop();
}

void GameHandler::AddGame(std::shared_ptr<Game> game) {
  logger_->Debug("Added game", {{"gameName", game->GetName()}});
  (void)game->RegisterGameHandler(*this);  // no game refuses its handler
  // Appended before the callbacks run, so a callback already finds the game through GetGame.
  games_.push_back(game);
  for (const auto& callback : add_game_callbacks_) callback(*game);
}

void GameHandler::RegisterAddGameCallback(std::function<void(Game&)> callback) {
  add_game_callbacks_.push_back(std::move(callback));
}

Result<std::shared_ptr<Game>> GameHandler::GetGame(std::string_view id) const {
  for (const auto& game : games_) {
    if (game->GetId() == id) return game;
  }
  return Fail(Errorf("Game '{}' not found", id));
}

SimState GameHandler::SimRunning() const {
  // checked_ is written after sim_running_: a reader that sees a finished poll sees its result.
  bool checked = checked_.load(std::memory_order_acquire);
  // Read in the other order, `running` could be loaded before the first poll stores true and
  // `checked` after it, reporting a finished poll that found nothing.
  return {sim_running_.load(std::memory_order_acquire), checked};
}

void GameHandler::RegisterSetCamerasCallback(SetCamerasCallback callback) {
  set_cameras_callbacks_.push_back(std::move(callback));
}

void GameHandler::CallSetCamerasCallbacks(const std::vector<livetiming::Camera>& cameras) const {
  for (const auto& callback : set_cameras_callbacks_) callback(cameras);
}

void GameHandler::Stop() {
  exit_.Notify();
  // Nothing takes these signals, so every later Stop sees them at once.
  base::Waiter taken(clock_);
  taken.Add(exit_taken_);
  // No limit here: a check in progress has to return first, and stop_limit_ counts only from then
  // on.
  taken.Wait();
  base::Waiter stopped(clock_);
  stopped.Add(games_stopped_);
  if (stopped.Wait(stop_limit_) == base::Waiter::kTimedOut) {
    logger_->Warn("The games did not stop in time", {{"seconds", std::chrono::duration<double>(stop_limit_).count()}});
  }
}

void GameHandler::CheckGames(const Context& ctx) {
  base::Ticker ticker(clock_, check_interval_);
  base::Waiter waiter(clock_);
  const std::size_t tick = waiter.Add(ticker.Ticks());
  waiter.Add(exit_);
  waiter.Add(ctx.DoneSource());
  // An exit signal or a finished context gives another index and ends the loop.
  while (waiter.Wait() == tick) {
    // Wait leaves the tick in place; untaken, it would wake the next Wait at once.
    ticker.Ticks().TryTake();
    Poll();
  }
  ticker.Stop();
  exit_taken_.Notify();
  for (const auto& game : games_) game->Stop();
  games_stopped_.Notify();
}

void GameHandler::Poll() {
  auto processes = snapshot_();
  // A failed snapshot counts as no processes, so the games are still asked.
  const std::vector<Process> none;
  bool running = false;
  // CheckRunning stands left of ||, so it is called even when an earlier game runs; the other way
  // round, later games would miss their chance to start or stop services.
  for (const auto& game : games_) running = game->CheckRunning(processes ? *processes : none) || running;
  sim_running_.store(running, std::memory_order_release);
  checked_.store(true, std::memory_order_release);
}

}  // namespace kivo::games
