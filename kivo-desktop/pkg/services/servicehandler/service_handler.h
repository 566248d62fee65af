// The program's background services (setup sync, telemetry upload), held by
// id and started together. Filled and started on start-up's task before any
// window exists and not changed afterwards, so it takes no lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"

namespace kivo::livetiming {
struct Camera;
}

namespace kivo::servicehandler {

// What the service handler needs of the game handler.
class GameHandler {
 public:
  using SetCamerasCallback = std::function<void(const std::vector<livetiming::Camera>&)>;

  virtual ~GameHandler() = default;
  // Appends to the game handler's camera-list callbacks.
  virtual void RegisterSetCamerasCallback(SetCamerasCallback callback) = 0;
};

class ServiceHandler;

class Service {
 public:
  virtual ~Service() = default;
  // Unique among the handler's services.
  virtual std::string GetServiceId() const = 0;
  // Hands the service the handler it was added to.
  virtual Result<void> RegisterServiceHandler(ServiceHandler& handler) = 0;
  // Starts the service's own tasks and returns.
  virtual void Start() = 0;
};

class ServiceHandler {
 public:
  ServiceHandler(std::shared_ptr<GameHandler> gameHandler, std::shared_ptr<base::Logger> logger);
  ServiceHandler(const ServiceHandler&) = delete;
  ServiceHandler& operator=(const ServiceHandler&) = delete;

  // Refuses a second service with a filed id ("Service '<id>' has already
  // been added") without registering it; otherwise registers the service
  // with this handler and files it.
  Result<void> AddService(std::shared_ptr<Service> service);

  // Logs "Starting services", then starts every filed service on the
  // caller's task, one after the other. Callers rely on no order.
  void Start();

  // REQUIRES: start-up, while nothing reads the game handler's callbacks.
  void RegisterSetCamerasCallback(GameHandler::SetCamerasCallback callback);

 private:
  std::vector<std::pair<std::string, std::shared_ptr<Service>>> services_;
  std::shared_ptr<GameHandler> gameHandler_;
  std::shared_ptr<base::Logger> logger_;
};

std::unique_ptr<ServiceHandler> NewServiceHandler(std::shared_ptr<GameHandler> gameHandler,
                                                  std::shared_ptr<base::Logger> logger);

}  // namespace kivo::servicehandler
