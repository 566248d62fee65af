// Step 10: the game handler and its adapters.
#include "main/program.h"
#include "pkg/games/game_handler.h"

namespace kivo::main {

StepResult StartGames(Program& p) {
  p.games = std::make_shared<games::GameHandler>(p.logger);
  for (std::string_view adapter : {"iRacing", "Le Mans Ultimate"}) {
    p.logger->Error("Game adapter missing from this build", {{"game", std::string(adapter)}});
  }
  return {};
}

}  // namespace kivo::main
