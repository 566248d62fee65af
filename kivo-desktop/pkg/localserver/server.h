// The program's loopback HTTP and WebSocket server: it listens on 127.0.0.1
// only, routes by method and exact path, checks the per-run token, Host and
// Origin of a route before anything else, bounds what a request may send and
// how long it may take, and serves HTTPS when given a certificate.
//
// HTTP handlers run on the server's I/O thread and must not block: they answer
// through their Responder, at once or later from any thread. Each WebSocket
// gets a thread of its own for its handler, which reads with the blocking
// Read and writes through the connection's bounded send queue; one writer per
// connection sends the queued messages in order.
//
// Only this user's connections are served: the kernel names the owner of
// each connection's peer socket, and one of another user, or whose owner it
// can't tell, is closed as it is accepted.
//
// Connections are capped: at the cap a new one makes room by closing the
// connection that has been idle longest (waiting for a request, or for the
// rest of one), and is closed itself when none is idle. WebSockets have a cap
// of their own: an upgrade past it is answered 503, and one whose thread
// can't be started is closed. A server whose peers must show a token gives
// each connection a time to show it, and a cap of its own to those that have
// not: at either cap the oldest of them is closed first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"

namespace kivo::localserver {

// Read on a WebSocket whose connection has closed.
inline constexpr Sentinel kConnectionClosed{"connection closed"};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Form decoding of "a=1&b=x%20y" ('+' is a space), in order; empty pairs are skipped.
Fields ParseQuery(std::string_view text);

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target up to '?'
  std::string query;   // after '?', still encoded
  Fields headers;      // in the order sent
  std::string body;

  // The first header of that name, compared without case.
  std::optional<std::string> Header(std::string_view name) const;
  // The first value of `key` in the query, empty when absent.
  std::string QueryValue(std::string_view key) const;
};

struct Response {
  int status = 200;
  // Sent in order; the server adds Content-Length, and Connection: close when
  // the connection ends after this answer.
  Fields headers;
  std::string body;

  // A plain-text answer.
  static Response Text(int status, std::string body);
};

// The answer to one HTTP request. Copies share it; the first answer counts and
// later ones do nothing, as does everything once the server has stopped. When
// the last copy goes without an answer, the connection is closed.
class Responder {
 public:
  void Send(Response response);
  // Sends the head announcing `content_length` bytes and `response.body` as
  // their start, then holds the connection open until Close.
  void SendUnfinished(Response response, std::size_t content_length);
  // Sends the head of an answer of unknown length (no Content-Length; the
  // connection ends with it) and `response.body` as its start; Append adds
  // to it until Close. For event streams.
  void SendStream(Response response);
  // More of a streamed answer, written after what was sent before. A peer
  // that falls more than a megabyte behind is disconnected.
  void Append(std::string bytes);
  // Closes the connection once what was sent has been written.
  void Close();
  // Runs `fn` once if the peer goes away before the answer is sent (or, for a
  // stream, before Close): on the I/O thread, or at once when it already has.
  void OnAbandon(std::function<void()> fn);
  // The request carried the token the handler checks itself: its connection
  // is no longer held to Options::authenticate_within.
  void Authenticated();

  class State;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

struct Message {
  bool binary = false;
  std::string data;
};

// One open WebSocket; safe to use from any thread, though one thread reads.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The HTTP request that opened it.
  virtual const Request& Upgrade() const = 0;
  // The next message; kConnectionClosed (wrapping the reason) once the
  // connection is closed, failed or sent a message over the size limit.
  virtual Result<Message> Read() = 0;
  // Queues a message, waiting for room; false when the connection is closed.
  virtual bool Send(Message message) = 0;
  // Queues a message only if there is room; false when it was dropped.
  virtual bool TrySend(Message message) = 0;
  // Closes the network connection; Read then fails and queued messages are dropped.
  virtual void Close() = 0;
};

using HttpHandler = std::function<void(Request request, Responder responder)>;
// Runs on the connection's own thread; the connection closes when it returns.
using WebSocketHandler = std::function<void(const std::shared_ptr<WebSocket>& socket)>;
// Tells whether an Origin header (absent: nullopt) may use the route.
using OriginRule = std::function<bool(std::optional<std::string_view> origin)>;

// Exactly these origins; a request without Origin is refused.
OriginRule AllowOrigins(std::vector<std::string> origins);

enum class Refusal { kHost, kToken, kOrigin, kNotWebSocket };

struct Refused {
  Refusal reason = Refusal::kToken;
  std::string path;
  std::optional<std::string> origin;
};

// Who may use a route. Refused requests get 403 "forbidden" (400 for a
// WebSocket route asked without a WebSocket handshake) and go no further.
struct Access {
  // The first value of the query key `token_key` must equal this (compared in
  // constant time); no check when empty.
  std::string token;
  std::string token_key = "token";
  // The Host header must be this server's 127.0.0.1:<port>.
  bool check_host = false;
  // No Origin check when null.
  OriginRule origin;
  // Told of every refusal, on the I/O thread; never given the token.
  std::function<void(const Refused&)> on_refused;
};

class Router {
 public:
  // An empty method matches every method.
  void Handle(std::string method, std::string path, HttpHandler handler, Access access = {});
  void HandleWebSocket(std::string path, WebSocketHandler handler, Access access = {});
  // Requests no route matches; the plain "404 page not found" without it.
  void HandleOther(HttpHandler handler);

  struct Route {
    std::string method;
    std::string path;
    HttpHandler http;
    WebSocketHandler websocket;
    Access access;
  };
  const std::vector<Route>& Routes() const { return routes_; }
  const HttpHandler& Other() const { return other_; }

 private:
  std::vector<Route> routes_;
  HttpHandler other_;
};

struct Tls {
  std::string cert_chain_pem;
  std::string key_pem;
};

struct Options {
  // 0: the system picks a free port.
  std::uint16_t port = 0;
  // HTTPS (and WSS) with this certificate when set.
  std::optional<Tls> tls;
  // Times every limit below; RealClock() when null.
  base::Clock* clock = nullptr;
  // From a connection's start (or its next request's first byte) to the end
  // of the request head; the TLS handshake counts towards it.
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(10);
  // A kept-alive connection waiting for its next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  // From the end of the head to the end of the body.
  std::chrono::nanoseconds body_timeout = std::chrono::seconds(60);
  // Each answer, and each WebSocket message, must be written within this.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  // The request line and headers together.
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  // A longer incoming WebSocket message ends its connection.
  std::size_t max_message_bytes = 64 * 1024;
  // Outgoing messages waiting per WebSocket.
  std::size_t send_queue = 64;
  // Open TCP connections, WebSockets included.
  std::size_t max_connections = 128;
  // Open WebSockets (each one holds a thread).
  std::size_t max_websockets = 32;
  // When set, a connection must show a token within this of its accept or is
  // closed: pass a route's token check, or have a handler call
  // Responder::Authenticated.
  std::optional<std::chrono::nanoseconds> authenticate_within;
  // Connections yet to show it; past this a new one closes the oldest of them.
  std::size_t max_unauthenticated = 16;
  // Told once of the first connection of another user, and once of the first
  // whose owner could not be told; NullLogger() when null.
  std::shared_ptr<base::Logger> logger;
};

class ServerCore;

class Server {
 public:
  // Listens on 127.0.0.1 and serves on an I/O thread of its own.
  static Result<std::unique_ptr<Server>> Start(Router router, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;
  // "127.0.0.1:<port>".
  std::string Address() const;
  // TCP connections accepted so far.
  std::size_t Accepted() const;

  // Refuses new connections at once and closes those between requests;
  // running requests and WebSockets may go on until they end or `ctx` does,
  // then Stop.
  void Shutdown(const Context& ctx);
  // Closes the listener and every connection, waits for the WebSocket
  // handlers to return and joins the I/O thread. Idempotent.
  void Stop();

 private:
  explicit Server(std::unique_ptr<ServerCore> core);
  std::unique_ptr<ServerCore> core_;
};

}  // namespace kivo::localserver
