// The relay client against an in-memory relay connection.
#include "pkg/livetimingclient/client.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/games/testing/fake_game.h"

namespace kivo::livetimingclient {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Bad JSON fails the test but gives a null value, so the caller goes on to its own checks.
Json Parsed(std::string_view text) {
  auto json = base::ParseJson(text);
  EXPECT_TRUE(json.has_value()) << text;
  return json.value_or(Json());
}

// For conditions that have nothing to wait on, such as a log entry. The condition is tried before
// the clock, so one that already holds returns at once; otherwise it is tried again about every
// millisecond.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The relay's end of one connection: what the client wrote, and messages to hand it.
class FakeConnection final : public RelayConnection {
 public:
  // Blocks as a real connection would until there is a message or `Close` is called. The 30 second
  // limit turns a hang into a test failure.
  Result<std::string> Read() override {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 30s, [&]() KIVO_REQUIRES(mu_) { return closed_ || !inbound_.empty(); })) {
      ADD_FAILURE() << "the connection was neither read from nor closed";
    }
    // Checked instead of `closed_`, so messages delivered before a close are still handed out.
    if (inbound_.empty()) return Fail("connection closed");
    std::string text = std::move(inbound_.front());
    inbound_.pop_front();
    return text;
  }
  Result<void> Write(std::string_view text) override {
    std::unique_lock lock(mu_);
    // A close also lets a held write go, and that write then fails below instead of being
    // recorded.
    if (!changed_.wait_for(lock, 30s, [&]() KIVO_REQUIRES(mu_) { return closed_ || !hold_writes_; })) {
      ADD_FAILURE() << "a held write was never let go";
      return Fail("write held");
    }
    if (closed_ || fail_writes_) return Fail("write failed");
    written_.emplace_back(text);
    changed_.notify_all();
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

  void Deliver(std::string text) {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(text));
    changed_.notify_all();
  }
  void HoldWrites(bool hold) {
    std::lock_guard lock(mu_);
    hold_writes_ = hold;
    changed_.notify_all();
  }
  // Takes effect at the next write that gets past the wait, so nobody needs waking.
  void FailWrites() {
    std::lock_guard lock(mu_);
    fail_writes_ = true;
  }
  std::vector<std::string> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Counts from the start of the connection, with the join message as the first. Returns at once
  // if enough has been written already.
  bool WaitForWritten(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] { return written_.size() >= count; });
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable base::Mutex mu_;
  base::CondVar changed_;
  std::deque<std::string> inbound_ KIVO_GUARDED_BY(mu_);
  std::vector<std::string> written_;
  bool closed_ = false;
  bool hold_writes_ KIVO_GUARDED_BY(mu_) = false;
  bool fail_writes_ KIVO_GUARDED_BY(mu_) = false;
};

// Sets up a client with two fake games and a dialer that hands out in-memory connections.
// `Connection(i)` is the one from the i-th successful dial, counted from 0, so a test can look at
// an old connection after a reconnect.
class LiveTimingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    games::HandlerOptions options;
    // The handler keeps a pointer to the clock; `clock_` is declared before `handler_` and so
    // outlives it.
    options.clock = &clock_;
    handler_ = std::make_shared<games::GameHandler>(base::NullLogger(), options);
    handler_->AddGame(iracing_);
    handler_->AddGame(rf2_);
    client_ = LiveTimingClient::New(
        *handler_, "127.0.0.1:9000",
        [this](const Context&, const std::string& url) -> Result<std::shared_ptr<RelayConnection>> {
          std::lock_guard lock(mu_);
          // Recorded before the refusal, so `Urls` also lists dials that failed and may be longer
          // than the list of connections.
          urls_.push_back(url);
          if (refuse_) return Fail("connection refused");
          connections_.push_back(std::make_shared<FakeConnection>());
          return connections_.back();
        },
        logger_);
  }
  void TearDown() override {
    // The client goes first, since it holds a reference to the handler and its tasks use the fake
    // connections.
    client_.reset();
    handler_->Stop();
  }
  std::shared_ptr<FakeConnection> Connection(std::size_t i) {
    std::lock_guard lock(mu_);
    return connections_.at(i);
  }
  std::vector<std::string> Urls() {
    std::lock_guard lock(mu_);
    return urls_;
  }
  void Refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }

  base::FakeClock clock_;
  std::shared_ptr<base::CapturingLogger> logger_ = std::make_shared<base::CapturingLogger>();
  std::shared_ptr<games::testing::FakeGame> iracing_ = std::make_shared<games::testing::FakeGame>("iracing", "iRacing");
  std::shared_ptr<games::testing::FakeGame> rf2_ = std::make_shared<games::testing::FakeGame>("rf2", "rFactor2");
  std::shared_ptr<games::GameHandler> handler_;
  std::shared_ptr<LiveTimingClient> client_;
  base::Mutex mu_;
  std::vector<std::string> urls_ KIVO_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<FakeConnection>> connections_ KIVO_GUARDED_BY(mu_);
  bool refuse_ KIVO_GUARDED_BY(mu_) = false;
};

// Covers the refusals before a dial: no room, an empty name, and a connection that is already
// open.
TEST_F(LiveTimingClientTest, ConnectNeedsARoomAndOnlyOnce) {
  EXPECT_EQ(client_->GetServiceId(), "liveTimingClient");
  EXPECT_EQ(client_->Connect().error().message(), "Cannot connect: empty room name");
  EXPECT_EQ(client_->SetRoomName("").error().message(), "Cannot set empty room name");
  ASSERT_TRUE(client_->SetRoomName("room-1").has_value());
  EXPECT_TRUE(client_->Connected());
  EXPECT_EQ(client_->Connect().error().message(), "Cannot connect: already connected");
  EXPECT_EQ(Urls(), (std::vector<std::string>{"ws://127.0.0.1:9000/ws"}));
  ASSERT_TRUE(Connection(0)->WaitForWritten(1));
  // The exact text also proves that the empty `state`, `fullData` and `deltaData` keys are left
  // out.
  EXPECT_EQ(Connection(0)->Written()[0], R"({"secret":"room-1","role":"driver"})");
}

TEST_F(LiveTimingClientTest, StartForwardsEveryGamesStatesAndLogsAFailedConnect) {
  // No room is set yet, so connecting fails, but the games' callbacks are in place from here on.
  client_->Start();
  EXPECT_TRUE(logger_->Has("Failed to connect to the live-timing relay"));
  ASSERT_TRUE(client_->SetRoomName("r").has_value());
  livetiming::FullData state;
  state.Rpm = 7000;
  rf2_->SendLiveTiming(state);
  // The join message is number one and the state from the game number two, hence index 1 below.
  ASSERT_TRUE(Connection(0)->WaitForWritten(2));
  EXPECT_EQ(Parsed(Connection(0)->Written()[1])["fullData"]["rpm"], 7000);
}

// Sends two states that differ only in the gear, and compares the form of the first with that of
// the second.
TEST_F(LiveTimingClientTest, AFullStateFirstThenChangesWithComponentData) {
  ASSERT_TRUE(client_->SetRoomName("room-1").has_value());
  client_->UpdateComponentData("widget", "on");
  livetiming::FullData state;
  state.Gear = 3;
  state.Drivers.resize(1);
  state.Drivers[0].Name = "A. Driver";
  client_->SendState(state);
  state.Gear = 4;
  client_->SendState(state);
  ASSERT_TRUE(Connection(0)->WaitForWritten(3));
  auto written = Connection(0)->Written();

  Json full = Parsed(written[1]);
  // A full state carries no `secret` or `role`, so `fullData` is the one key.
  ASSERT_EQ(full.size(), 1u) << written[1];
  EXPECT_EQ(full["fullData"]["gear"], 3);
  EXPECT_EQ(full["fullData"]["widget"], "on");
  EXPECT_EQ(full["fullData"]["drivers"][0]["name"], "A. Driver");
  // The 89 keys of the state and the added "widget".
  EXPECT_EQ(full["fullData"].size(), 90u);

  Json delta = Parsed(written[2]);
  EXPECT_EQ(delta["secret"], "room-1");
  bool gear = false, widget = false, name = false;
  for (const auto& op : delta["deltaData"]) {
    EXPECT_EQ(op["op"], "add");
    gear = gear || (op["path"] == "/gear" && op["value"] == 4);
    widget = widget || (op["path"] == "/widget" && op["value"] == "on");
    // The name did not change between the two states, yet it is sent again, because a change
    // message flattens the whole state.
    name = name || (op["path"] == "/drivers/0/name" && op["value"] == "A. Driver");
  }
  EXPECT_TRUE(gear && widget && name) << written[2];
}

TEST_F(LiveTimingClientTest, TheRelayCanAskForAFullState) {
  ASSERT_TRUE(client_->SetRoomName("room-1").has_value());
  livetiming::FullData state;
  client_->SendState(state);
  ASSERT_TRUE(Connection(0)->WaitForWritten(2));
  // Comes ahead of the request to show that a message that cannot be decoded does not end the
  // reader.
  Connection(0)->Deliver("not json");
  Connection(0)->Deliver(R"({"state": "needFullData"})");
  ASSERT_TRUE(Eventually([&] { return logger_->Has("Failed to unmarshal message"); }));
  EXPECT_EQ(*base::FindAttr(logger_->Find("Failed to unmarshal message")[0], "msg"), "not json");
  // The reader has handled both messages once a later probe comes back.
  Connection(0)->Deliver(R"({"state": "other"})");
  // The request is handled on the reader's thread at an unknown moment, so states are sent until
  // one goes out whole. The search starts at index 2, past the join and the first full state.
  ASSERT_TRUE(Eventually([&] {
    client_->SendState(state);
    auto written = Connection(0)->Written();
    for (std::size_t i = 2; i < written.size(); ++i) {
      if (Parsed(written[i]).contains("fullData")) return true;
    }
    return false;
  }));
}

// The sends run on the test's own thread, so getting past the loop shows that a full queue does
// not block the caller.
TEST_F(LiveTimingClientTest, AFullQueueDropsMessagesWithoutWaiting) {
  ASSERT_TRUE(client_->SetRoomName("room-1").has_value());
  // With the join out of the way, the held writes concern states only.
  ASSERT_TRUE(Connection(0)->WaitForWritten(1));
  Connection(0)->HoldWrites(true);
  livetiming::FullData state;
  // 266 states. The writer can hold one in its blocked write and the queue takes 256, so at least
  // 9 are dropped.
  for (std::size_t i = 0; i < kSendQueueSize + 10; ++i) client_->SendState(state);
  EXPECT_TRUE(logger_->Has("Failed to add message"));
  Connection(0)->HoldWrites(false);
}

TEST_F(LiveTimingClientTest, AWriteFailureDisconnects) {
  ASSERT_TRUE(client_->SetRoomName("room-1").has_value());
  ASSERT_TRUE(Connection(0)->WaitForWritten(1));
  Connection(0)->FailWrites();
  client_->SendState({});
  // The write fails on the writer's thread, so the change has to be waited for.
  ASSERT_TRUE(Eventually([&] { return !client_->Connected(); }));
  EXPECT_TRUE(Connection(0)->Closed());
  // With no connection this returns early and queues nothing.
  client_->SendState({});
  // The room name is still stored, so a plain `Connect` is enough; it gives the second connection,
  // index 1.
  ASSERT_TRUE(client_->Connect().has_value());
  ASSERT_TRUE(Connection(1)->WaitForWritten(1));
}

// Each room has to begin with its own full state, even though the client has already sent one
// elsewhere.
TEST_F(LiveTimingClientTest, ANewRoomNameReconnects) {
  ASSERT_TRUE(client_->SetRoomName("room-1").has_value());
  client_->SendState({});
  ASSERT_TRUE(client_->SetRoomName("room-2").has_value());
  EXPECT_TRUE(Connection(0)->Closed());
  client_->SendState({});
  ASSERT_TRUE(Connection(1)->WaitForWritten(2));
  auto written = Connection(1)->Written();
  EXPECT_EQ(Parsed(written[0])["secret"], "room-2");
  // Full rather than a change, because connecting clears `last_sent_`.
  EXPECT_TRUE(Parsed(written[1]).contains("fullData"));
  EXPECT_TRUE(client_->Connected());

  // The old connection is closed before the new dial, so a refusal leaves the client with none.
  Refuse();
  auto refused = client_->SetRoomName("room-3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "connection refused");
  EXPECT_FALSE(client_->Connected());
}

TEST_F(LiveTimingClientTest, CameraAndFocusGoToRunningGamesOnly) {
  rf2_->running = true;
  // Lets the fake notice its `running` flag, so that just this game counts as running.
  rf2_->CheckRunning({});
  EXPECT_TRUE(client_->ChangeFocusCar(12).has_value());
  EXPECT_TRUE(client_->SetCamera(3, 4).has_value());
  EXPECT_EQ(rf2_->focus_car, 12);
  // Camera 3 and set 4 appear as 3 * 1000 + 4.
  EXPECT_EQ(rf2_->last_camera, 3004);
  EXPECT_EQ(iracing_->focus_car, -1);
  EXPECT_EQ(iracing_->last_camera, -1);
}

// Does nothing; the test below only needs two separate services to register.
class Stream final : public games::TelemetryStreamService {
 public:
  Result<void> ChangeFocusCar(int) override { return {}; }
  bool IsImplemented() const override { return true; }
  Result<void> RegisterGameHandler(games::GameHandler&) override { return {}; }
  Result<void> SetCamera(int, int) override { return {}; }
  Result<void> Start() override { return {}; }
  Result<void> Stop() override { return {}; }
};

TEST_F(LiveTimingClientTest, CamerasComeThroughTheServiceHandler) {
  servicehandler::ServiceHandler services(handler_, base::NullLogger());
  ASSERT_TRUE(services.AddService(client_).has_value());
  // Goes from the game handler through the service handler to the client's callback, which
  // `AddService` had it register. The values are name, id and set id.
  handler_->CallSetCamerasCallbacks({{"TV1", 1, 2}});
  ASSERT_EQ(client_->GetCameras().size(), 1u);
  EXPECT_EQ(client_->GetCameras()[0].Name, "TV1");
  EXPECT_TRUE(client_->RegisterStreamService(std::make_shared<Stream>()).has_value());
  // There is room for one stream service, and the first one stays.
  auto second = client_->RegisterStreamService(std::make_shared<Stream>());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Stream service already registered");
}

}  // namespace
}  // namespace kivo::livetimingclient
