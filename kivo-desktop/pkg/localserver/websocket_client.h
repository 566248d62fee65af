// A WebSocket client connection (ws:// or wss://) carrying whole messages.
// Every step has a time limit: dialing is bounded by its Context and a limit
// of its own, a write by a write limit, and a silent peer by an idle limit
// (a ping goes out halfway). Read, Write and Close may be called from
// different threads; one Read and one Write may be in progress at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace kivo::localserver {

struct WebSocketClientOptions {
  // Name resolution, TCP, TLS and the upgrade together.
  std::chrono::nanoseconds connect_limit = std::chrono::seconds(10);
  // Each message must be written within this.
  std::chrono::nanoseconds write_limit = std::chrono::seconds(10);
  // A peer that sends nothing, not even a pong, for this long is dropped.
  std::chrono::nanoseconds idle_limit = std::chrono::seconds(60);
  // Closing waits this long for a write in flight and the peer's close frame
  // together (a destroyed client too), so that the peer sees a clean close
  // even on a slow machine.
  std::chrono::nanoseconds close_limit = std::chrono::seconds(10);
  // A longer incoming message ends the connection.
  std::size_t max_message_bytes = 1024 * 1024;
  // PEM certificates trusted for wss:// besides the system store.
  std::string ca_pem;
};

class WebSocketClient {
 public:
  // Opens `url`. Plain ws:// is only allowed to a host on this machine, so
  // that nothing sent over it crosses the network in the clear.
  static Result<std::unique_ptr<WebSocketClient>> Dial(const Context& ctx, std::string_view url,
                                                       WebSocketClientOptions options = {});
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // The next message's payload; kConnectionClosed (wrapping the reason) once
  // the peer closed, the connection failed or a message was over the limit.
  Result<std::string> Read();
  // Sends one text message.
  Result<void> Write(std::string_view text);
  // Sends a close frame once a write in flight is out, then reads (discarding
  // messages) until the peer's close frame; past the close limit the
  // connection is dropped. A blocked Read then fails, as do later Reads and
  // Writes. Safe from any thread, more than once. The destructor closes too
  // and waits for the handshake within the close limit.
  void Close();

  class Impl;

 private:
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::localserver
