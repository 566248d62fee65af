// The client against a server on the `ws` package (node), against the
// loopback server over TLS, and against sockets that never answer.
#include "pkg/localserver/websocket_client.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fake-services/test_pki.h"
#include "pkg/base/testing/silent_listener.h"
#include "pkg/localserver/server.h"
#include "pkg/localserver/testing/node_ws_server.h"

namespace kivo::localserver {
namespace {

using namespace std::chrono_literals;
using base::testing::SilentListener;
using testing::NodeWsServer;

// Drives the client through its public calls and compares what they return with the events the
// peer prints. For the node server, the scenario name picks how the peer behaves, and each Line()
// takes the next event, so expectations must follow the order in which the peer prints them.
// Port() is checked first, as it is 0 when the child did not start. Calls that block run in
// std::async and must finish within 30 s; their futures are declared after the client, so that
// they are waited for before it is destroyed.
std::string WsUrl(std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }

TEST(WebSocketClientTest, MessagesGoBothWaysAndTheServerCloses) {
  NodeWsServer node("echo");
  ASSERT_NE(node.Port(), 0);
  auto client = WebSocketClient::Dial(Context(), WsUrl(node.Port()));
  ASSERT_TRUE(client.has_value()) << client.error().message();

  ASSERT_TRUE((*client)->Write("hello").has_value());
  EXPECT_EQ(node.Line(), R"({"text":"hello"})");
  auto answer = (*client)->Read();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, "echo:hello");

  ASSERT_TRUE((*client)->Write("close-me").has_value());
  auto end = (*client)->Read();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(Is(end.error(), kConnectionClosed));
  // The code in the message is the one from the peer's close frame, so 4000 shows that the
  // server's own code reaches the caller.
  EXPECT_NE(end.error().message().find("code 4000"), std::string::npos) << end.error().message();
  EXPECT_FALSE((*client)->Write("after").has_value());
}

TEST(WebSocketClientTest, CloseSendsACloseFrameAndEndsABlockedRead) {
  NodeWsServer node("echo");
  ASSERT_NE(node.Port(), 0);
  auto client = WebSocketClient::Dial(Context(), WsUrl(node.Port()));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // Either order passes: a Read that starts after Close is refused with "closed by us", and one
  // already waiting ends with the close handshake.
  auto read = std::async(std::launch::async, [&] { return (*client)->Read(); });
  (*client)->Close();
  (*client)->Close();
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(read.get().has_value());
  // 1000 is the normal closure code that Close sends; a connection cut without a close frame would
  // show as 1006.
  EXPECT_EQ(node.Line(), R"({"close":1000})");
}

// Destroying waits for the close handshake, so a peer on a busy machine
// still sees the close frame rather than a dropped connection (1006).
TEST(WebSocketClientTest, DestroyingTheClientClosesCleanly) {
  NodeWsServer node("echo");
  ASSERT_NE(node.Port(), 0);
  auto client = WebSocketClient::Dial(Context(), WsUrl(node.Port()));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_TRUE((*client)->Write("hello").has_value());
  // Resets the unique_ptr inside the Result, which runs the destructor with no Close before it.
  client->reset();
  EXPECT_EQ(node.Line(), R"({"text":"hello"})");
  EXPECT_EQ(node.Line(), R"({"close":1000})");
}

// A close while a message is still going out lets it finish, then closes.
TEST(WebSocketClientTest, ClosingDuringAWriteSendsTheMessageThenTheCloseFrame) {
  NodeWsServer node("pause");
  ASSERT_NE(node.Port(), 0);
  auto client = WebSocketClient::Dial(Context(), WsUrl(node.Port()));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // Far more than the socket buffers hold while the peer is not reading.
  const std::string big(16 * 1024 * 1024, 'x');
  // On its own thread, since Write returns only when the whole message has been handed to the
  // socket, which a paused peer prevents.
  auto written = std::async(std::launch::async, [&] { return (*client)->Write(big); });
  ASSERT_EQ(node.Line(), R"({"paused":true})");
  (*client)->Close();
  // Only now can the rest of the message leave. The pause must stay within the default write limit
  // of 10 s, or the write would drop the connection.
  node.Tell("resume");
  ASSERT_EQ(written.wait_for(30s), std::future_status::ready);
  auto result = written.get();
  EXPECT_TRUE(result.has_value()) << result.error().message();
  // 16 * 1024 * 1024 = 16777216: the message arrived whole, ahead of the close frame.
  EXPECT_EQ(node.Line(), R"({"length":16777216})");
  EXPECT_EQ(node.Line(), R"({"close":1000})");
  EXPECT_FALSE((*client)->Write("after").has_value());
}

// Messages still arriving while we close are read and discarded up to the
// peer's close frame: bytes left unread would end the socket with a reset
// and the peer would see 1006.
TEST(WebSocketClientTest, ClosingWhileThePeerKeepsSendingEndsCleanly) {
  // The two runs cover both ways a close ends: with nobody reading, the completion of async_close
  // drops the socket; with a read under way, that read discards messages and drops at the end.
  for (bool keep_reading : {false, true}) {
    SCOPED_TRACE(keep_reading ? "a reader keeps reading" : "nobody reads");
    NodeWsServer node("flood");
    ASSERT_NE(node.Port(), 0);
    auto client = WebSocketClient::Dial(Context(), WsUrl(node.Port()));
    ASSERT_TRUE(client.has_value()) << client.error().message();
    // A first message shows that the flood has begun before the close.
    auto first = (*client)->Read();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    std::future<void> reader;
    if (keep_reading) {
      reader = std::async(std::launch::async, [&] {
        while ((*client)->Read().has_value()) {
        }
      });
    }
    (*client)->Close();
    if (keep_reading) {
      // The reader uses the client, so it must have ended before the reset below.
      ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    }
    client->reset();
    EXPECT_EQ(node.Line(), R"({"close":1000})");
  }
}

TEST(WebSocketClientTest, AnOversizedMessageEndsTheConnection) {
  NodeWsServer node("big");
  ASSERT_NE(node.Port(), 0);
  WebSocketClientOptions options;
  // 65536 bytes, well under the default of 1 MiB, so the peer's message need not be huge.
  options.max_message_bytes = 64 * 1024;
  auto client = WebSocketClient::Dial(Context(), WsUrl(node.Port()), options);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto read = (*client)->Read();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(Is(read.error(), kConnectionClosed));
  // "limit" comes from Beast's own error text, which Closed() appends after the kConnectionClosed
  // message.
  EXPECT_NE(read.error().message().find("limit"), std::string::npos) << read.error().message();
  // 1009 when the close frame arrives; 1006 when the unread rest of the
  // message makes the socket end with a reset first.
  std::string closed = node.Line();
  EXPECT_TRUE(closed == R"({"close":1009})" || closed == R"({"close":1006})") << closed;
}

TEST(WebSocketClientTest, APeerThatNeverAnswersHitsTheConnectLimit) {
  SilentListener silent;
  ASSERT_TRUE(silent.ok());
  WebSocketClientOptions options;
  // The TCP connection succeeds and only the upgrade goes unanswered, so this limit is spent in
  // Open's last step.
  options.connect_limit = 300ms;
  auto client = WebSocketClient::Dial(Context(), WsUrl(silent.Port()), options);
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(Is(client.error(), kDeadlineExceeded)) << client.error().message();
  // Both Await's deadline and the stream's handshake timer run for about 300 ms. Step turns the
  // timer's error into kDeadlineExceeded, so the text is the same whichever fires first.
  EXPECT_EQ(client.error().message(), "websocket upgrade: context deadline exceeded");
}

TEST(WebSocketClientTest, CancellingTheContextEndsTheDial) {
  SilentListener silent;
  ASSERT_TRUE(silent.ok());
  auto [ctx, cancel] = WithCancel(Context());
  // Cancels at 100 ms, long before the default connect limit of 10 s, so the error can only be the
  // context's. The jthread joins when the test ends.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto client = WebSocketClient::Dial(ctx, WsUrl(silent.Port()));
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(Is(client.error(), kCanceled)) << client.error().message();
}

TEST(WebSocketClientTest, ASilentPeerEndsReadsAndWritesWithinTheirLimits) {
  NodeWsServer node("stall");
  ASSERT_NE(node.Port(), 0);
  WebSocketClientOptions options;
  options.write_limit = 300ms;
  options.idle_limit = 600ms;
  auto client = WebSocketClient::Dial(Context(), WsUrl(node.Port()), options);
  ASSERT_TRUE(client.has_value()) << client.error().message();

  // The peer reads nothing, so the socket buffers fill and a write stalls.
  const std::string chunk(1024 * 1024, 'x');
  std::optional<Error> failed;
  // The first writes may succeed, as they only have to fit the socket buffers. The bound of 512
  // chunks, 512 MiB in all, ends the loop should no write stall.
  for (int i = 0; i < 512 && !failed; ++i) {
    if (auto written = (*client)->Write(chunk); !written) failed = written.error();
  }
  ASSERT_TRUE(failed.has_value());
  // Holds whether the write limit or the stream's idle timeout ends the write, as Step maps both
  // to this error.
  EXPECT_TRUE(Is(*failed, kDeadlineExceeded)) << failed->message();
  // The write that timed out dropped the socket, so the connection is of no more use for reading
  // either.
  EXPECT_FALSE((*client)->Read().has_value());
}

TEST(WebSocketClientTest, ReadsEndWhenThePeerStopsAnsweringPings) {
  NodeWsServer node("stall");
  ASSERT_NE(node.Port(), 0);
  WebSocketClientOptions options;
  // The ping goes out after about 300 ms, and the read ends at about 600 ms when no pong has come.
  // Nothing is written here, so the write limit plays no part.
  options.idle_limit = 600ms;
  auto client = WebSocketClient::Dial(Context(), WsUrl(node.Port()), options);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto read = std::async(std::launch::async, [&] { return (*client)->Read(); });
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  auto result = read.get();
  ASSERT_FALSE(result.has_value());
  // Not kDeadlineExceeded: a failed read reports every cause as a closed connection, with the
  // timeout only in its message.
  EXPECT_TRUE(Is(result.error(), kConnectionClosed));
}

TEST(WebSocketClientTest, BadUrlsAreRefusedBeforeDialling) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1/ws", "websocket: the URL must start with ws:// or wss://"},
      {"ws://relay.example.net:9000/ws", "websocket: plain ws:// is only allowed to this machine; use wss://"},
      {"ws://10.0.0.2/ws", "websocket: plain ws:// is only allowed to this machine; use wss://"},
      {"ws://127.0.0.1:99999/ws", "websocket: bad port in the URL"},
      {"ws://127.0.0.1:x/ws", "websocket: bad port in the URL"},
      {"ws://:80/ws", "websocket: the URL has no host"},
      {"ws://user:pw@127.0.0.1/ws", "websocket: credentials in the URL are not supported"},
      {"ws://[::1/ws", "websocket: unclosed IPv6 address in the URL"},
  };
  for (const Case& c : cases) {
    auto client = WebSocketClient::Dial(Context(), c.url);
    ASSERT_FALSE(client.has_value()) << c.url;
    EXPECT_EQ(client.error().message(), c.error) << c.url;
  }
}

// Starts a TLS server with a fresh test certificate for each test and keeps the CA apart, so that
// a test can choose whether to trust it.
class WssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = fake::MakeTestPki();
    ASSERT_TRUE(pki.has_value()) << pki.error().message();
    ca_pem_ = pki->ca_pem;
    Router router;
    // Echoes until Read yields nothing, which ends the handler; the "tls:" prefix shows that the
    // answer came from here.
    router.HandleWebSocket("/ws", [](const std::shared_ptr<WebSocket>& socket) {
      while (auto message = socket->Read()) socket->Send(Message{message->binary, "tls:" + message->data});
    });
    Options options;
    options.tls = Tls{pki->cert_pem, pki->key_pem};
    auto server = Server::Start(std::move(router), options);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }
  std::string Url(std::string_view host) const {
    return "wss://" + std::string(host) + ":" + std::to_string(server_->Port()) + "/ws";
  }

  std::string ca_pem_;
  std::unique_ptr<Server> server_;
};

TEST_F(WssTest, TalksOverTlsToATrustedServer) {
  WebSocketClientOptions options;
  options.ca_pem = ca_pem_;
  // The address takes the path without server name indication, the name the one with it; the
  // certificate must match both for the handshake to succeed.
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    auto client = WebSocketClient::Dial(Context(), Url(host), options);
    ASSERT_TRUE(client.has_value()) << host << ": " << client.error().message();
    ASSERT_TRUE((*client)->Write("hi").has_value());
    auto answer = (*client)->Read();
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(*answer, "tls:hi");
  }
}

TEST_F(WssTest, AnUntrustedCertificateIsRefused) {
  // Without ca_pem only the system store is trusted, and the test CA is not in it.
  auto client = WebSocketClient::Dial(Context(), Url("127.0.0.1"));
  ASSERT_FALSE(client.has_value());
  // Only the prefix is compared, since the rest is the TLS library's wording; it shows that the
  // dial failed in the handshake, not in the connect or the upgrade.
  EXPECT_TRUE(client.error().message().starts_with("websocket TLS handshake: ")) << client.error().message();
}

}  // namespace
}  // namespace kivo::localserver
