// The relay client over a real WebSocket to a server on the `ws` package.
#include "pkg/livetimingclient/relay_dialer.h"

#include <gtest/gtest.h>

#include "pkg/base/clock.h"
#include "pkg/base/logger.h"

#include "pkg/localserver/testing/node_ws_server.h"

namespace kivo::livetimingclient {
namespace {

TEST(RelayDialerTest, JoinsTheRoomAndHearsTheRelay) {
  localserver::testing::NodeWsServer node("echo");
  ASSERT_NE(node.Port(), 0);
  // Declared before the handler that is given its address, so it is destroyed after it.
  base::FakeClock clock;
  games::HandlerOptions options;
  options.clock = &clock;
  games::GameHandler handler(base::NullLogger(), options);
  auto logger = std::make_shared<base::CapturingLogger>();
  auto client = LiveTimingClient::New(handler, "127.0.0.1:" + std::to_string(node.Port()), WebSocketDialer(), logger);
  ASSERT_TRUE(client->SetRoomName("room-1").has_value());
  // The echo server reports what it received as a line of JSON, so the join message, itself JSON,
  // shows up as an escaped string.
  EXPECT_EQ(node.Line(), R"({"text":"{\"secret\":\"room-1\",\"role\":\"driver\"}"})");
  // Dropping the client has to close the socket with 1000, the normal closure status.
  client.reset();
  EXPECT_EQ(node.Line(), R"({"close":1000})");
  handler.Stop();
}

TEST(RelayDialerTest, PlainWebSocketsOnlyToThisMachine) {
  EXPECT_EQ(RelayUrl("127.0.0.1:9000"), "ws://127.0.0.1:9000/ws");
  EXPECT_EQ(RelayUrl("localhost:9000"), "ws://localhost:9000/ws");
  EXPECT_EQ(RelayUrl("[::1]:9000"), "ws://[::1]:9000/ws");
  EXPECT_EQ(RelayUrl("relay.example.net:443"), "wss://relay.example.net:443/ws");
  EXPECT_EQ(RelayUrl("10.1.2.3:9000"), "wss://10.1.2.3:9000/ws");
}

}  // namespace
}  // namespace kivo::livetimingclient
