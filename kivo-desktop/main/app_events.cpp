/*
 * Forwards events to the app under a lock, so Emit never uses it once Detach returns.
 */
#include "main/app_events.h"

namespace kivo::main {

void AppEvents::Emit(std::string_view event, const nlohmann::ordered_json& data) {
  std::lock_guard lock(mu_);
  if (app_) app_->Emit(event, nlohmann::ordered_json::array({data}));
}

void AppEvents::Detach() {
  std::lock_guard lock(mu_);
  app_ = nullptr;
}

}  // namespace kivo::main
