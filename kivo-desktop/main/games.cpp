// Step 10: the game handler and its adapters, iRacing first.
#include "main/program.h"
#include "pkg/games/game_handler.h"
#include "pkg/games/rf2/rf2.h"

namespace kivo::main {

StepResult StartGames(Program& p) {
  p.games = std::make_shared<games::GameHandler>(p.logger);
  p.logger->Error("Game adapter missing from this build", {{"game", "iRacing"}});
  p.games->AddGame(rf2::NewRf2(p.logger, p.hub, p.domains));
  return {};
}

}  // namespace kivo::main
