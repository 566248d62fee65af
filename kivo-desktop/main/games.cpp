// Step 10: the game handler and its adapters, iRacing first.
#include "main/program.h"
#include "pkg/games/game_handler.h"
#include "pkg/games/iracing/iracing.h"
#include "pkg/games/rf2/rf2.h"

namespace kivo::main {

StepResult StartGames(Program& p) {
  p.games = std::make_shared<games::GameHandler>(p.logger);
  p.games->AddGame(iracing::NewIracing(p.logger, p.user.get(), &p.paths, p.hub, p.store, p.domains));
  p.games->AddGame(rf2::NewRf2(p.logger, p.hub, p.domains));
  return {};
}

}  // namespace kivo::main
