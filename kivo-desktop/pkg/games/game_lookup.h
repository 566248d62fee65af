// How the overlays and the comparison laps reach a game without the game
// handler: a sim id (a live session's Sim) to that sim's game, or an error.
// Start-up passes GetGame of the handler.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::games {

class Game;

using GameLookup = std::function<Result<std::shared_ptr<Game>>(std::string_view sim)>;

}  // namespace kivo::games
