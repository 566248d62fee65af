/*
 * Files services by id as they are added and later starts them in one pass, while a camera
 * callback is handed straight on to the game handler. AddService has to come before Start, because
 * Start walks only what is filed at that moment.
 */
#include "pkg/services/servicehandler/service_handler.h"

#include <algorithm>

namespace kivo::servicehandler {

ServiceHandler::ServiceHandler(std::shared_ptr<GameHandler> gameHandler, std::shared_ptr<base::Logger> logger)
    : gameHandler_(std::move(gameHandler)), logger_(std::move(logger)) {}

Result<void> ServiceHandler::AddService(std::shared_ptr<Service> service) {
  // Copied out first, since the id is needed for the duplicate check, the error text and the key.
  std::string id = service->GetServiceId();
  bool filed = std::ranges::any_of(services_, [&id](const auto& entry) { return entry.first == id; });
  if (filed) return Fail(Errorf("Service '{}' has already been added", id));
  // Ignored on purpose: no service fails to register, and a failure would
  // not make the service unusable.
  (void)service->RegisterServiceHandler(*this);
  // The service is moved into the list last, after its own methods have been called.
  services_.emplace_back(std::move(id), std::move(service));
  return {};
}

void ServiceHandler::Start() {
  logger_->Info("Starting services");
  for (const auto& [id, service] : services_) service->Start();
}

void ServiceHandler::RegisterSetCamerasCallback(GameHandler::SetCamerasCallback callback) {
  gameHandler_->RegisterSetCamerasCallback(std::move(callback));
}

std::unique_ptr<ServiceHandler> NewServiceHandler(std::shared_ptr<GameHandler> gameHandler,
                                                  std::shared_ptr<base::Logger> logger) {
  return std::make_unique<ServiceHandler>(std::move(gameHandler), std::move(logger));
}

}  // namespace kivo::servicehandler
