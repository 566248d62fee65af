// Step 15: the service handler starts the background services.
#include "main/program.h"
#include "pkg/games/game_handler.h"
#include "pkg/services/servicehandler/service_handler.h"

namespace kivo::main {

StepResult StartBackgroundServices(Program& p) {
  p.service_handler = std::make_shared<servicehandler::ServiceHandler>(p.games, p.logger);
  for (const auto& service : p.background) {
    // A refused service ends the step here, before Start is reached.
    if (auto added = p.service_handler->AddService(service); !added) {
      return std::unexpected(StepFailure{added.error().message()});
    }
  }
  // Start comes after the loop, so the handler has been given the whole list by then.
  p.service_handler->Start();
  return {};
}

}  // namespace kivo::main
