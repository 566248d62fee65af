// A client that forwards the games' live-timing states to a relay room over a
// WebSocket: the first state (and any the relay asks for) whole, later ones
// as change operations. Nothing in the program creates one yet.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/base/queue.h"
#include "pkg/base/task.h"
#include "pkg/games/game_handler.h"
#include "pkg/livetiming/data.h"
#include "pkg/services/servicehandler/service_handler.h"

namespace kivo::livetimingclient {

// One open connection to the relay, carrying text messages.
class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  // The next text message; an error once the connection has failed or closed.
  virtual Result<std::string> Read() = 0;
  virtual Result<void> Write(std::string_view text) = 0;
  // Ends the connection, with a close frame when it is still open; a
  // blocked Read then fails. Safe from any thread, more than once.
  virtual void Close() = 0;
};

// Opens a connection to `url` (ws://host:port/ws).
using Dialer = std::function<Result<std::shared_ptr<RelayConnection>>(const Context& ctx, const std::string& url)>;

inline constexpr std::size_t kSendQueueSize = 256;

// The relay's URL for its host and port: plain ws:// only to this machine, so
// that the room name never crosses the network in the clear.
std::string RelayUrl(std::string_view address);

class LiveTimingClient final : public servicehandler::Service, public std::enable_shared_from_this<LiveTimingClient> {
 public:
  // `address` is the relay's host and port.
  static std::shared_ptr<LiveTimingClient> New(games::GameHandler& games, std::string address, Dialer dialer,
                                               std::shared_ptr<base::Logger> logger);
  ~LiveTimingClient() override;

  // "liveTimingClient"
  std::string GetServiceId() const override;
  // Keeps the handler and registers SetCameras as a camera callback.
  Result<void> RegisterServiceHandler(servicehandler::ServiceHandler& handler) override;
  // Forwards every game's live-timing states, then connects; a failure to connect is logged.
  void Start() override;
  Result<void> RegisterStreamService(std::shared_ptr<games::TelemetryStreamService> service);

  // Reconnects to the room of that name.
  Result<void> SetRoomName(std::string name);
  // Passed on to every running game.
  Result<void> ChangeFocusCar(int car);
  Result<void> SetCamera(int camera, int camera_set);
  void SetCameras(std::vector<livetiming::Camera> cameras);
  std::vector<livetiming::Camera> GetCameras() const;
  // A text merged into every state sent.
  void UpdateComponentData(std::string key, std::string value);

  // Dials the relay and joins the room as the driver.
  Result<void> Connect();
  bool Connected() const;
  // The games' live-timing callback.
  void SendState(const livetiming::FullData& state);

 private:
  LiveTimingClient(games::GameHandler& games, std::string address, Dialer dialer, std::shared_ptr<base::Logger> logger);

  Result<void> Queue(std::string message) KIVO_REQUIRES(mu_);
  void Disconnect();
  void ReadMessages(const std::shared_ptr<RelayConnection>& connection);
  void WriteMessages(const Context& ctx, const std::shared_ptr<RelayConnection>& connection,
                     const std::shared_ptr<base::Queue<std::string>>& queue, std::uint64_t generation);

  games::GameHandler& games_;
  const std::string address_;
  const Dialer dialer_;
  const std::shared_ptr<base::Logger> logger_;

  mutable base::Mutex mu_;
  std::string room_ KIVO_GUARDED_BY(mu_);
  bool connected_ KIVO_GUARDED_BY(mu_) = false;
  bool connecting_ KIVO_GUARDED_BY(mu_) = false;
  std::uint64_t generation_ KIVO_GUARDED_BY(mu_) = 0;
  std::shared_ptr<RelayConnection> connection_ KIVO_GUARDED_BY(mu_);
  std::shared_ptr<base::Queue<std::string>> queue_ KIVO_GUARDED_BY(mu_);
  std::shared_ptr<games::TelemetryStreamService> stream_ KIVO_GUARDED_BY(mu_);
  std::vector<livetiming::Camera> cameras_ KIVO_GUARDED_BY(mu_);
  std::map<std::string, std::string> component_data_ KIVO_GUARDED_BY(mu_);
  std::optional<livetiming::FullData> last_sent_ KIVO_GUARDED_BY(mu_);
  bool need_full_ KIVO_GUARDED_BY(mu_) = false;
  base::Task reader_;
  base::Task writer_;
};

}  // namespace kivo::livetimingclient
