/*
 * Carries live-timing states from the games to a relay room. A game's callback calls `SendState`,
 * which encodes the state and puts it in a bounded queue; a writer task takes messages from there
 * to the connection, so a slow network does not hold up the game. A reader task listens for the
 * relay's request for a full state and passes it to `SendState` through a flag. `mu_` guards the
 * state they share, and a generation number keeps the writer of an old connection from changing
 * the state of a newer one.
 */
#include "pkg/livetimingclient/client.h"

#include <arpa/inet.h>

#include <utility>

#include "pkg/base/json.h"
#include "pkg/base/record_json.h"
#include "pkg/base/waiter.h"
#include "pkg/livetiming/data_json.h"
#include "pkg/livetiming/delta.h"

namespace kivo::livetimingclient {

namespace {

// Cuts the port off. For "[::1]:9000" the bracket closes at index 4, so 3 characters from index 1
// give "::1"; for "localhost:9000" the last colon gives "localhost".
std::string_view HostOf(std::string_view address) {
  if (address.starts_with('[')) return address.substr(1, address.find(']') - 1);
  return address.substr(0, address.rfind(':'));
}

bool IsLoopback(std::string_view address) {
  std::string host(HostOf(address));
  if (host == "localhost") return true;
  in_addr v4{};
  // The whole 127 block is loopback. The address is in network order, so it is swapped before its
  // first byte is taken.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "::1";
}

// A relay message; empty keys are left out.
struct ServerMessage {
  std::string Secret;
  std::string Role;
  std::string State;
  nlohmann::ordered_json FullData;
  std::vector<livetiming::DeltaData> DeltaData;
};

// Used for sending and for reading. A join carries `secret` and `role`, a full state `fullData`
// alone, a change `secret` and `deltaData`, and a request from the relay comes in `state`.
template <class R, class F>
requires base::FieldsOf<R, ServerMessage>
void VisitFields(R& r, F&& f) {
  f("secret", r.Secret, base::kOmitEmpty);
  f("role", r.Role, base::kOmitEmpty);
  f("state", r.State, base::kOmitEmpty);
  f("fullData", r.FullData, base::kOmitEmpty);
  f("deltaData", r.DeltaData, base::kOmitEmpty);
}

}  // namespace

std::string RelayUrl(std::string_view address) {
  return std::string(IsLoopback(address) ? "ws://" : "wss://") + std::string(address) + "/ws";
}

// The constructor is private, which rules out `std::make_shared`. Shared ownership is required
// because the callbacks rely on `weak_from_this`.
std::shared_ptr<LiveTimingClient> LiveTimingClient::New(games::GameHandler& games, std::string address, Dialer dialer,
                                                        std::shared_ptr<base::Logger> logger) {
  return std::shared_ptr<LiveTimingClient>(
      new LiveTimingClient(games, std::move(address), std::move(dialer), std::move(logger)));
}

LiveTimingClient::LiveTimingClient(games::GameHandler& games, std::string address, Dialer dialer,
                                   std::shared_ptr<base::Logger> logger)
    : games_(games), address_(std::move(address)), dialer_(std::move(dialer)), logger_(std::move(logger)) {}

// Closing the connection first makes a blocked `Read` fail, so the reader can end. Both tasks use
// a raw `this` and have to be over before the members go.
LiveTimingClient::~LiveTimingClient() {
  Disconnect();
  writer_.Stop();
  reader_.Stop();
}

std::string LiveTimingClient::GetServiceId() const { return "liveTimingClient"; }

Result<void> LiveTimingClient::RegisterServiceHandler(servicehandler::ServiceHandler& handler) {
  // A weak pointer, so the callback neither keeps the client alive nor reaches it after its end.
  std::weak_ptr<LiveTimingClient> self = weak_from_this();
  handler.RegisterSetCamerasCallback([self](const std::vector<livetiming::Camera>& cameras) {
    if (auto client = self.lock()) client->SetCameras(cameras);
  });
  return {};
}

void LiveTimingClient::Start() {
  std::weak_ptr<LiveTimingClient> self = weak_from_this();
  for (const auto& game : games_.Games()) {
    game->RegisterLiveTimingCallback([self](const livetiming::FullData& state) {
      if (auto client = self.lock()) client->SendState(state);
    });
  }
  // Without a room name this fails and is just logged. The callbacks stay registered, and states
  // begin to flow once `SetRoomName` has connected.
  if (auto connected = Connect(); !connected) {
    logger_->Warn("Failed to connect to the live-timing relay", {{"error", connected.error().message()}});
  }
}

Result<void> LiveTimingClient::RegisterStreamService(std::shared_ptr<games::TelemetryStreamService> service) {
  std::lock_guard lock(mu_);
  if (stream_) return Fail("Stream service already registered");
  stream_ = std::move(service);
  return {};
}

// The name is stored before the dial, so it remains if connecting fails and a later `Connect` uses
// it. The lock is let go first because `Disconnect` and `Connect` both take it.
Result<void> LiveTimingClient::SetRoomName(std::string name) {
  if (name.empty()) return Fail("Cannot set empty room name");
  {
    std::lock_guard lock(mu_);
    room_ = std::move(name);
  }
  Disconnect();
  return Connect();
}

Result<void> LiveTimingClient::ChangeFocusCar(int car) {
  for (const auto& game : games_.Games()) {
    if (game->IsRunning()) (void)game->ChangeFocusCar(car);  // best effort for each running game
  }
  return {};
}

Result<void> LiveTimingClient::SetCamera(int camera, int camera_set) {
  for (const auto& game : games_.Games()) {
    if (game->IsRunning()) (void)game->SetCamera(camera, camera_set);  // as above
  }
  return {};
}

void LiveTimingClient::SetCameras(std::vector<livetiming::Camera> cameras) {
  std::lock_guard lock(mu_);
  cameras_ = std::move(cameras);
}

std::vector<livetiming::Camera> LiveTimingClient::GetCameras() const {
  std::lock_guard lock(mu_);
  return cameras_;
}

void LiveTimingClient::UpdateComponentData(std::string key, std::string value) {
  std::lock_guard lock(mu_);
  component_data_[std::move(key)] = std::move(value);
}

bool LiveTimingClient::Connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

Result<void> LiveTimingClient::Connect() {
  std::string room;
  {
    std::lock_guard lock(mu_);
    if (connected_ || connecting_) return Fail("Cannot connect: already connected");
    if (room_.empty()) return Fail("Cannot connect: empty room name");
    // Holds the place while the dial runs without the lock, so a second caller is turned away
    // instead of opening another connection. Both ways out of the dial clear it.
    connecting_ = true;
    room = room_;
  }
  auto [ctx, cancel] = WithCancel(Context());
  auto connection = dialer_(ctx, RelayUrl(address_));
  if (!connection) {
    std::lock_guard lock(mu_);
    connecting_ = false;
    return Fail(std::move(connection.error()));
  }
  // Each connection gets its own queue, so messages left over for an old room cannot reach the new
  // one.
  auto queue = std::make_shared<base::Queue<std::string>>(static_cast<std::ptrdiff_t>(kSendQueueSize));
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    connecting_ = false;
    connected_ = true;
    generation = ++generation_;
    connection_ = *connection;
    queue_ = queue;
    // A new room has seen nothing yet.
    last_sent_.reset();
  }
  // Starting a task first ends the one of an earlier connection.
  // Connect runs on the client's callers, never in these tasks.
  (void)reader_.Start([this, conn = *connection](const Context&) { ReadMessages(conn); });
  (void)writer_.Start([this, conn = *connection, queue, generation](const Context& task) {
    WriteMessages(task, conn, queue, generation);
  });
  std::lock_guard lock(mu_);
  ServerMessage join;
  join.Secret = room;
  join.Role = "driver";
  return Queue(base::EncodeJson(join));
}

// Also fine with nothing open, as on the first `SetRoomName`. Raising the generation tells the old
// writer that the shared state is no longer its own, and the connection is moved out so that
// `Close` runs without the lock.
void LiveTimingClient::Disconnect() {
  std::shared_ptr<RelayConnection> connection;
  {
    std::lock_guard lock(mu_);
    connected_ = false;
    ++generation_;
    if (queue_) queue_->Close();
    queue_.reset();
    connection = std::move(connection_);
  }
  if (connection) connection->Close();
}

// Does not wait: a full or closed queue, or none at all, is an error, and the message is dropped.
Result<void> LiveTimingClient::Queue(std::string message) {
  if (!queue_ || !queue_->TryPush(std::move(message))) return Fail("Failed to add message");
  return {};
}

void LiveTimingClient::SendState(const livetiming::FullData& state) {
  // Held through encoding and queueing, so concurrent games' states enter the queue one after
  // another.
  std::lock_guard lock(mu_);
  if (!connected_) return;
  nlohmann::ordered_json object = base::ToJsonValue(state);
  for (const auto& [key, value] : component_data_) object[key] = value;
  ServerMessage message;
  if (!last_sent_ || need_full_) {
    // Cleared here, not when a message goes out: a change queued before the
    // request would otherwise clear it and the full state would never be sent.
    need_full_ = false;
    message.FullData = std::move(object);
  } else {
    message.Secret = room_;
    // Flattens the whole state, not a difference from `last_sent_`, which only tells whether this
    // connection has had a state before.
    message.DeltaData = livetiming::CalculateDeltaData(object);
  }
  if (auto queued = Queue(base::EncodeJson(message)); !queued) {
    logger_->Debug(queued.error().message());
  }
  last_sent_ = state;
}

void LiveTimingClient::ReadMessages(const std::shared_ptr<RelayConnection>& connection) {
  for (;;) {
    auto text = connection->Read();
    // A failed read just ends this loop; `connected_` is cleared by `WriteMessages` or
    // `Disconnect`.
    if (!text) return;
    auto message = base::DecodeJson<ServerMessage>(*text);
    if (!message) {
      logger_->Debug("Failed to unmarshal message", {{"msg", *text}});
      continue;
    }
    if (message->State == "needFullData") {
      std::lock_guard lock(mu_);
      need_full_ = true;
    }
  }
}

void LiveTimingClient::WriteMessages(const Context& ctx, const std::shared_ptr<RelayConnection>& connection,
                                     const std::shared_ptr<base::Queue<std::string>>& queue, std::uint64_t generation) {
  base::Waiter waiter;
  waiter.Add(*queue);
  waiter.Add(ctx.DoneSource());
  // The queue was added first, so 0 stands for it; the end of the task's context gives another
  // result and leaves the loop.
  while (waiter.Wait() == 0) {
    auto message = queue->TryPop();
    if (!message) {
      if (queue->Closed()) break;
      continue;
    }
    if (!connection->Write(*message)) break;
  }
  {
    std::lock_guard lock(mu_);
    // For example, a first `SetRoomName` raises the generation to 1 and then 2, and a second one
    // to 3 and then 4. The first writer, holding 2, then finds a different number and leaves the
    // new connection alone.
    if (generation_ == generation) {
      connected_ = false;
      connection_.reset();
    }
  }
  // Also makes the reader's blocked `Read` fail, so a write error ends both tasks.
  connection->Close();
}

}  // namespace kivo::livetimingclient
