// WebSockets against a peer on the `ws` package (node) and against a raw
// socket that stops reading.
#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "pkg/base/clock.h"
#include "pkg/base/mutex.h"
#include "pkg/base/testing/child_process.h"
#include "pkg/base/testing/loopback_client.h"
#include "pkg/localserver/server.h"

namespace kivo::localserver {
namespace {

using namespace std::chrono_literals;

const std::string kToken(48, 'a');
const std::string kOrigin = "kivo-widget://stage";

// What the node peer printed, one JSON line per event.
std::string RunPeer(std::uint16_t port, std::string_view query, std::string_view origin, std::string_view scenario) {
  base::testing::ChildProcess peer({"node", KIVO_SOURCE_DIR "/kivo-desktop/pkg/localserver/testing/ws_peer.cjs",
                                    KIVO_SOURCE_DIR,
                                    "ws://127.0.0.1:" + std::to_string(port) + "/ws" + std::string(query),
                                    std::string(origin), std::string(scenario)});
  return peer.ReadAll(std::chrono::seconds(60)).value_or("the peer did not end within 60 s");
}

struct Seen {
  base::Mutex mu;
  std::vector<Message> messages;
  std::vector<Refused> refused;
  std::optional<Error> end;
};

// Echoes every message until "bye".
Router EchoSocket(Seen& seen) {
  Router router;
  Access access;
  access.token = kToken;
  access.check_host = true;
  access.origin = AllowOrigins({kOrigin});
  access.on_refused = [&seen](const Refused& r) {
    std::lock_guard lock(seen.mu);
    seen.refused.push_back(r);
  };
  router.HandleWebSocket(
      "/ws",
      [&seen](const std::shared_ptr<WebSocket>& socket) {
        for (;;) {
          auto message = socket->Read();
          std::lock_guard lock(seen.mu);
          if (!message) {
            seen.end = message.error();
            return;
          }
          seen.messages.push_back(*message);
          if (!message->binary && message->data == "bye") return;
          socket->Send(*message);
        }
      },
      access);
  return router;
}

TEST(WebSocketTest, ANodePeerTalksTextAndBinary) {
  Seen seen;
  auto server = Server::Start(EchoSocket(seen));
  ASSERT_TRUE(server.has_value()) << server.error().message();
  std::string out = RunPeer((*server)->Port(), "?token=" + kToken, kOrigin, "echo");
  EXPECT_EQ(out,
            "{\"binary\":false,\"hex\":\"68656c6c6f\"}\n"
            "{\"binary\":true,\"hex\":\"0001ff\"}\n"
            "{\"close\":1006}\n");
  (*server)->Stop();
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.messages.size(), 3u) << (seen.end ? seen.end->message() : "");
  EXPECT_TRUE(seen.messages[1].binary);
  EXPECT_EQ(seen.messages[1].data, std::string("\0\1\xff", 3));
}

TEST(WebSocketTest, RefusedBeforeTheUpgrade) {
  Seen seen;
  auto server = Server::Start(EchoSocket(seen));
  ASSERT_TRUE(server.has_value()) << server.error().message();
  std::string wrong = kToken;
  wrong.back() = 'b';
  struct Case {
    std::string query;
    std::string origin;
    Refusal reason;
  };
  for (const Case& c : {
           Case{"", kOrigin, Refusal::kToken},
           Case{"?token=" + wrong, kOrigin, Refusal::kToken},
           Case{"?token=" + kToken, "http://localhost:5173", Refusal::kOrigin},
           Case{"?token=" + kToken, "-", Refusal::kOrigin},
       }) {
    EXPECT_EQ(RunPeer((*server)->Port(), c.query, c.origin, "echo"), "{\"status\":403}\n") << c.query << c.origin;
    std::lock_guard lock(seen.mu);
    ASSERT_EQ(seen.refused.size(), 1u);
    EXPECT_EQ(seen.refused[0].reason, c.reason);
    seen.refused.clear();
  }
  (*server)->Stop();
  EXPECT_TRUE(seen.messages.empty());
}

TEST(WebSocketTest, AMessageOverTheLimitEndsTheConnection) {
  Seen seen;
  auto server = Server::Start(EchoSocket(seen));
  ASSERT_TRUE(server.has_value()) << server.error().message();
  std::string out = RunPeer((*server)->Port(), "?token=" + kToken, kOrigin, "big");
  EXPECT_EQ(out, "{\"close\":1009}\n");
  (*server)->Stop();
  std::lock_guard lock(seen.mu);
  EXPECT_TRUE(seen.messages.empty());
  ASSERT_TRUE(seen.end.has_value());
  EXPECT_TRUE(Is(*seen.end, kConnectionClosed)) << seen.end->message();
}

// Opens a WebSocket by hand, with a tiny receive window, and then reads nothing.
std::unique_ptr<base::testing::LoopbackClient> OpenSilentPeer(std::uint16_t port) {
  auto peer = std::make_unique<base::testing::LoopbackClient>(port, "127.0.0.1", 4096);
  (void)peer->Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  (void)peer->ReadAnswer(true);  // the test sees a failed upgrade in what the server does
  return peer;
}

TEST(WebSocketTest, APeerThatStopsReadingLosesItsConnection) {
  base::FakeClock clock;
  Options options;
  options.clock = &clock;
  options.write_timeout = 5s;
  options.send_queue = 4;
  std::promise<std::shared_ptr<WebSocket>> opened;
  std::promise<Result<Message>> ended;
  Router router;
  router.HandleWebSocket("/ws", [&](const std::shared_ptr<WebSocket>& socket) {
    opened.set_value(socket);
    ended.set_value(socket->Read());
  });
  auto server = Server::Start(std::move(router), options);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto peer = OpenSilentPeer((*server)->Port());
  auto future = opened.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  auto socket = future.get();
  EXPECT_EQ(socket->Upgrade().path, "/ws");

  // How much the kernel's socket buffers take before a write waits differs
  // from one machine to the next, so frames are offered until one does. The
  // first write arms the watch and time moves on whenever it is armed: a
  // watch that finds no write under way is dropped, and the next frame
  // offered arms it again; one that finds a write waiting a whole limit
  // closes the connection. What does not fit the queue is dropped: TrySend
  // never waits for room.
  const std::string frame(256 * 1024, 'f');
  auto end = ended.get_future();
  int refused = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (end.wait_for(10ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 1024; ++i) {
      if (!socket->TrySend(Message{true, frame})) {
        ++refused;
        break;
      }
    }
    if (clock.WaitForTimers(1, 1s)) clock.Advance(options.write_timeout);
  }
  ASSERT_EQ(end.wait_for(0s), std::future_status::ready) << "a peer that reads nothing kept its connection";
  EXPECT_GT(refused, 0);
  auto read = end.get();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(Is(read.error(), kConnectionClosed));
  EXPECT_FALSE(socket->Send(Message{false, "after"}));
  (*server)->Stop();
}

// The real clock, counting the timers armed on it.
class CountingClock final : public base::Clock {
 public:
  base::TimePoint Now() const override { return base::RealClock().Now(); }
  base::WallTime WallNow() const override { return base::RealClock().WallNow(); }
  std::unique_ptr<base::Timer> AfterFunc(base::Duration delay, std::function<void()> fn) override {
    ++armed;
    return base::RealClock().AfterFunc(delay, std::move(fn));
  }
  std::unique_ptr<base::Timer> AfterFuncAt(base::TimePoint due, std::function<void()> fn) override {
    ++armed;
    return base::RealClock().AfterFuncAt(due, std::move(fn));
  }
  std::atomic<int> armed{0};
};

TEST(WebSocketTest, AStreamOfMessagesArmsNoTimerPerMessage) {
  CountingClock clock;
  Options options;
  options.clock = &clock;
  constexpr int kMessages = 200;
  Router router;
  router.HandleWebSocket("/ws", [&](const std::shared_ptr<WebSocket>& socket) {
    for (int i = 0; i < kMessages; ++i) socket->Send(Message{true, "x"});
    while (socket->Read()) {
    }
  });
  auto server = Server::Start(std::move(router), options);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto peer = OpenSilentPeer((*server)->Port());
  // Each message is a 2-byte frame header and its byte.
  EXPECT_EQ(peer->Read(3 * kMessages).size(), 3u * kMessages);
  // The connection's time limits, and the writes' one watch.
  EXPECT_LT(clock.armed, 10);
  (*server)->Stop();
}

TEST(WebSocketTest, StopClosesOpenSocketsAndWaitsForTheirHandlers) {
  std::atomic<bool> returned{false};
  std::promise<void> opened;
  Router router;
  router.HandleWebSocket("/ws", [&](const std::shared_ptr<WebSocket>& socket) {
    opened.set_value();
    while (socket->Read()) {
    }
    returned = true;
  });
  auto server = Server::Start(std::move(router));
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto peer = OpenSilentPeer((*server)->Port());
  ASSERT_EQ(opened.get_future().wait_for(30s), std::future_status::ready);
  (*server)->Stop();
  EXPECT_TRUE(returned);
  EXPECT_EQ(peer->ReadToEnd(), "") << "closed, with nothing said";
  (*server)->Stop();
}

}  // namespace
}  // namespace kivo::localserver
