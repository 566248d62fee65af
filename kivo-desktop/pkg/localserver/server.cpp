// The network side of the server, on Boost.Beast and Asio. Everything runs on
// one I/O thread; each connection's socket lives on a strand of its own, and
// work from other threads (answers, sends, time limits) is posted there
// through a Gate that stops forwarding once the server has stopped.
#include "pkg/localserver/server.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/base/mutex.h"
#include "pkg/base/queue.h"
#include "pkg/base/task.h"
#include "pkg/base/task_group.h"
#include "pkg/localserver/peer_owner.h"

namespace kivo::localserver {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Executor = asio::any_io_executor;

constexpr std::size_t kReadChunk = 4096;
// Bytes a closing connection discards before it gives up on a clean close.
constexpr std::size_t kDiscardLimit = 64 * 1024;
// How long a closing connection waits for the peer to close its side.
constexpr std::chrono::seconds kLingerLimit{1};
// Bytes of a streamed answer that may wait for a slow peer.
constexpr std::size_t kStreamBacklog = 1024 * 1024;

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool HeaderSafe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

tcp::socket& Lowest(tcp::socket& s) { return s; }
tcp::socket& Lowest(ssl::stream<tcp::socket>& s) { return s.next_layer(); }

template <class Handler>
void Handshake(tcp::socket&, Handler&& handler) {
  handler(ErrorCode());
}
template <class Handler>
void Handshake(ssl::stream<tcp::socket>& s, Handler&& handler) {
  s.async_handshake(ssl::stream_base::server, std::forward<Handler>(handler));
}

// The head (and body) of an answer as it goes on the wire.
// Without `content_length` the answer runs until the connection closes.
std::string Serialize(const Response& response, std::optional<std::size_t> content_length, bool with_body, bool close) {
  bool safe = std::ranges::all_of(response.headers, [](const auto& field) {
    return !field.first.empty() && HeaderSafe(field.first) && field.first.find(':') == std::string::npos &&
           HeaderSafe(field.second);
  });
  if (!safe) {
    Response refused = Response::Text(500, "invalid response header\n");
    return Serialize(refused, refused.body.size(), with_body, close);
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                std::string_view(http::obsolete_reason(static_cast<http::status>(response.status))));
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  if (content_length) out += fmt::format("Content-Length: {}\r\n", *content_length);
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (with_body) out += response.body;
  return out;
}

Request ToRequest(http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(View(message.method_string()));
  request.target = std::string(View(message.target()));
  std::string_view target = request.target;
  std::size_t q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
  for (const auto& field : message) request.headers.emplace_back(View(field.name_string()), View(field.value()));
  request.body = std::move(message.body());
  return request;
}

}  // namespace

// What an HTTP connection is told to do by its Responder.
struct Outgoing {
  enum class Kind { kSend, kUnfinished, kStream, kMore, kClose } kind = Kind::kClose;
  Response response;
  std::size_t content_length = 0;
};

class ServerCore;

// What every connection has: a strand, a time limit and a way to end it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& server, Executor executor);
  virtual ~Connection() = default;

  const Executor& executor() const { return executor_; }
  // On the strand: closes the socket; idempotent.
  virtual void Abort() = 0;
  // On the strand: the server is shutting down gracefully.
  virtual void Drain() {}
  // On the strand: an answer for request `seq`.
  virtual void Answer(std::uint64_t, Outgoing) {}
  // On the strand, for a WebSocket: read one message; write what is queued.
  virtual void ReadMessage() {}
  virtual void WriteQueued() {}

  // When the connection last became idle (a server-wide count, so smaller is
  // older), or 0 while it is busy. Read from the accepting side.
  std::uint64_t IdleSince() const { return idle_since_; }
  // Claims an idle connection for closing; false when it is busy or taken.
  bool ClaimIdle(std::uint64_t since) {
    if (!idle_since_.compare_exchange_strong(since, 0)) return false;
    unauthenticated_since_ = 0;
    return true;
  }

  // When the connection was accepted (a server-wide count) while it has yet
  // to show a token, or 0.
  std::uint64_t UnauthenticatedSince() const { return unauthenticated_since_; }
  bool ClaimUnauthenticated(std::uint64_t since) {
    if (!unauthenticated_since_.compare_exchange_strong(since, 0)) return false;
    idle_since_ = 0;
    return true;
  }
  // From the accepting side, before it is started: it must show a token.
  void AwaitToken(std::uint64_t since) { unauthenticated_since_ = since; }
  // On the strand: it showed its token, or closed.
  void StopAwaitingToken() {
    unauthenticated_since_ = 0;
    token_timer_.reset();
  }

 protected:
  void MarkIdle();
  void MarkBusy() { idle_since_ = 0; }

  // Aborts the connection unless disarmed or re-armed within `limit`.
  void Arm(base::Duration limit);
  void Disarm();
  // Aborts the connection unless it shows its token within `limit`.
  void ArmTokenLimit(base::Duration limit);

  ServerCore& server_;
  Executor executor_;

 private:
  std::uint64_t deadline_ = 0;
  std::unique_ptr<base::Timer> timer_;
  std::unique_ptr<base::Timer> token_timer_;
  std::atomic<std::uint64_t> idle_since_{0};
  std::atomic<std::uint64_t> unauthenticated_since_{0};
};

// Forwards work from any thread to a connection's strand until the server
// stops. Nothing outside the I/O context holds an executor, so none outlives it.
class Gate {
 public:
  template <class Fn>
  void Post(const std::weak_ptr<Connection>& target, Fn&& fn) {
    std::lock_guard lock(mu_);
    if (!open_) return;
    if (auto connection = target.lock()) {
      asio::post(connection->executor(), [connection, fn = std::forward<Fn>(fn)]() mutable { fn(*connection); });
    }
  }
  template <class Fn>
  void Post(asio::io_context& io, Fn&& fn) {
    std::lock_guard lock(mu_);
    if (open_) asio::post(io, std::forward<Fn>(fn));
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  base::Mutex mu_;
  bool open_ KIVO_GUARDED_BY(mu_) = true;
};

class Responder::State {
 public:
  State(std::weak_ptr<Connection> connection, std::shared_ptr<Gate> gate, std::uint64_t seq)
      : connection_(std::move(connection)), gate_(std::move(gate)), seq_(seq) {}

  ~State() {
    if (!answered_.exchange(true)) Deliver(Outgoing{});
  }

  void Answer(Outgoing outgoing) {
    bool follows = outgoing.kind == Outgoing::Kind::kClose || outgoing.kind == Outgoing::Kind::kMore;
    // Close and more of a stream may follow an answer; every other answer comes once.
    if (answered_.exchange(true) && !follows) return;
    Deliver(std::move(outgoing));
  }

  void WatchAbandon(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (!abandoned_) {
        on_abandon_ = std::move(fn);
        return;
      }
    }
    fn();
  }

  void Authenticated() {
    gate_->Post(connection_, [](Connection& connection) { connection.StopAwaitingToken(); });
  }

  // The peer went away before the answer was written.
  void Abandoned() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
      fn = std::exchange(on_abandon_, nullptr);
    }
    if (fn) fn();
  }

 private:
  void Deliver(Outgoing outgoing) {
    gate_->Post(connection_, [seq = seq_, outgoing = std::move(outgoing)](Connection& connection) mutable {
      connection.Answer(seq, std::move(outgoing));
    });
  }

  std::weak_ptr<Connection> connection_;
  std::shared_ptr<Gate> gate_;
  std::uint64_t seq_;
  std::atomic<bool> answered_{false};
  base::Mutex mu_;
  bool abandoned_ KIVO_GUARDED_BY(mu_) = false;
  std::function<void()> on_abandon_ KIVO_GUARDED_BY(mu_);
};

void Responder::Send(Response response) { state_->Answer(Outgoing{Outgoing::Kind::kSend, std::move(response), 0}); }

void Responder::SendUnfinished(Response response, std::size_t content_length) {
  state_->Answer(Outgoing{Outgoing::Kind::kUnfinished, std::move(response), content_length});
}

void Responder::SendStream(Response response) {
  state_->Answer(Outgoing{Outgoing::Kind::kStream, std::move(response), 0});
}

void Responder::Append(std::string bytes) {
  Response more;
  more.body = std::move(bytes);
  state_->Answer(Outgoing{Outgoing::Kind::kMore, std::move(more), 0});
}

void Responder::Close() { state_->Answer(Outgoing{}); }

void Responder::OnAbandon(std::function<void()> fn) { state_->WatchAbandon(std::move(fn)); }

void Responder::Authenticated() { state_->Authenticated(); }

class ServerCore {
 public:
  ServerCore(Router router, Options options)
      : router_(std::move(router)),
        options_(options),
        clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
        logger_(options.logger ? options.logger : base::NullLogger()) {}

  ~ServerCore() { Stop(); }

  Result<void> Start() {
    if (options_.tls) {
      ErrorCode ec;
      ssl_.emplace(ssl::context::tls_server);
      ssl_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
      ssl_->use_certificate_chain(asio::buffer(options_.tls->cert_chain_pem), ec);
      if (!ec) ssl_->use_private_key(asio::buffer(options_.tls->key_pem), ssl::context::pem, ec);
      if (ec) return Fail(Errorf("loading the server certificate: {}", ec.message()));
    }
    ErrorCode ec;
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), options_.port);
    acceptor_.open(at.protocol(), ec);
    if (!ec && options_.port != 0) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Errorf("listening on 127.0.0.1:{}: {}", options_.port, ec.message()));
    port_ = acceptor_.local_endpoint().port();
    address_ = fmt::format("127.0.0.1:{}", port_);
    Accept();
    work_.emplace(io_.get_executor());
    return io_task_.Start([this](const Context&) { io_.run(); });
  }

  void Shutdown(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    // Closed before the connections are listed, so that none comes after.
    RunOn(io_.get_executor(), [this] {
      ErrorCode ec;
      acceptor_.close(ec);
    });
    draining_ = true;
    for (const auto& connection : Live()) {
      asio::post(connection->executor(), [connection] { connection->Drain(); });
    }
    bool ended = false;
    CancelRegistration registration = ctx.OnCancel([&] {
      std::lock_guard lock(mu_);
      ended = true;
      changed_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&]() KIVO_REQUIRES(mu_) { return ended || open_ == 0; });
    }
    registration = CancelRegistration();
    Stop();
  }

  void Stop() {
    std::lock_guard stop_lock(stop_mu_);
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    if (!io_task_.Running()) return;
    RunOn(io_.get_executor(), [this] {
      ErrorCode ec;
      acceptor_.close(ec);
      accept_retry_.reset();
    });
    for (const auto& connection : Live()) RunOn(connection->executor(), [&] { connection->Abort(); });
    workers_.Stop();
    gate_->Close();
    work_.reset();
    io_.stop();
    io_task_.Stop();
  }

  std::uint16_t Port() const { return port_; }
  const std::string& Address() const { return address_; }
  std::size_t Accepted() const { return accepted_; }

  const Router& router() const { return router_; }
  const Options& options() const { return options_; }
  base::Clock& clock() const { return clock_; }
  const std::shared_ptr<Gate>& gate() const { return gate_; }
  bool draining() const { return draining_; }

  // False once the server stops: the connection is ended, not served.
  bool Track(const std::shared_ptr<Connection>& connection, bool opens) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    std::erase_if(tracked_, [](const auto& weak) { return weak.expired(); });
    tracked_.push_back(connection);
    if (opens) ++open_;
    return true;
  }

  void Closed() {
    std::lock_guard lock(mu_);
    --open_;
    changed_.notify_all();
  }

  std::uint64_t NextIdleMark() { return ++idle_marks_; }

  // A WebSocket slot; false at the cap. SocketEnded gives it back.
  bool TakeSocket() {
    std::lock_guard lock(mu_);
    if (sockets_ >= options_.max_websockets) return false;
    ++sockets_;
    return true;
  }
  void SocketEnded() {
    std::lock_guard lock(mu_);
    --sockets_;
  }

  // Runs `fn` on a thread of its own; Stop joins it. False once stopping, or
  // when no thread can be had.
  bool Spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
    }
    return workers_.Start([fn = std::move(fn)](const Context&) { fn(); });
  }

 private:
  void Accept();

  // Serves only this user: whoever else owns the peer, or an owner the kernel
  // can't tell, and the connection is closed before it takes a slot.
  bool ThisUsers(tcp::socket& socket) {
    auto owner = PeerOwner(socket.native_handle());
    if (owner && *owner == ::geteuid()) return true;
    if (!owner && !warned_unknown_.exchange(true)) {
      logger_->Warn("Refused a connection whose owner could not be told",
                    {{"address", address_}, {"error", owner.error().message()}});
    }
    if (owner && !warned_other_.exchange(true)) {
      logger_->Warn("Refused a connection of another user",
                    {{"address", address_}, {"uid", static_cast<std::int64_t>(*owner)}});
    }
    return false;
  }

  // Makes room for a new connection: past the cap of those yet to show a
  // token, or at the cap of all, closes the oldest yet to show one; failing
  // that, at the cap of all, the one idle longest. False when every one is
  // busy and has shown its token.
  bool MakeRoom() {
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard lock(mu_);
      bool full = open_ >= options_.max_connections;
      for (;;) {
        Oldest unauthenticated = OldestBy(&Connection::UnauthenticatedSince);
        bool too_many = unauthenticated.count >= options_.max_unauthenticated;
        if ((too_many || full) && unauthenticated.connection) {
          victim = std::move(unauthenticated.connection);
          if (victim->ClaimUnauthenticated(unauthenticated.since)) break;
          continue;
        }
        if (!full) return true;
        Oldest idle = OldestBy(&Connection::IdleSince);
        if (!idle.connection) return false;
        victim = std::move(idle.connection);
        if (victim->ClaimIdle(idle.since)) break;
      }
    }
    asio::post(victim->executor(), [victim] { victim->Abort(); });
    return true;
  }

  struct Oldest {
    std::shared_ptr<Connection> connection;
    std::uint64_t since = 0;
    std::size_t count = 0;
  };

  // The live connection with the smallest non-zero mark, and how many have one.
  Oldest OldestBy(std::uint64_t (Connection::*mark)() const) const KIVO_REQUIRES(mu_) {
    Oldest oldest;
    for (const auto& weak : tracked_) {
      auto connection = weak.lock();
      std::uint64_t since = connection ? (connection.get()->*mark)() : 0;
      if (since == 0) continue;
      ++oldest.count;
      if (oldest.since == 0 || since < oldest.since) {
        oldest.since = since;
        oldest.connection = std::move(connection);
      }
    }
    return oldest;
  }

  std::vector<std::shared_ptr<Connection>> Live() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Connection>> live;
    for (const auto& weak : tracked_) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
    return live;
  }

  // Runs `fn` on `executor` and waits for it; the I/O thread is still running.
  template <class Fn>
  void RunOn(const Executor& executor, Fn&& fn) {
    std::promise<void> ran;
    asio::post(executor, [&] {
      fn();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  const Router router_;
  const Options options_;
  base::Clock& clock_;
  const std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::uint16_t port_ = 0;
  std::string address_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> warned_unknown_{false};
  std::atomic<bool> warned_other_{false};
  base::Task io_task_;
  std::unique_ptr<base::Timer> accept_retry_;  // I/O thread only

  base::Mutex stop_mu_;
  base::Mutex mu_;
  base::CondVar changed_;
  bool stopped_ KIVO_GUARDED_BY(mu_) = false;
  std::size_t open_ KIVO_GUARDED_BY(mu_) = 0;
  std::size_t sockets_ KIVO_GUARDED_BY(mu_) = 0;
  std::atomic<std::uint64_t> idle_marks_{0};
  std::vector<std::weak_ptr<Connection>> tracked_ KIVO_GUARDED_BY(mu_);
  // WebSocket handlers. The socket cap bounds them; the group's bound leaves
  // room for handlers still returning after their socket ended.
  base::TaskGroup workers_{2 * options_.max_websockets};

  // Destroyed first, the I/O context taking the handlers (and so the
  // connections) queued on it.
  std::optional<ssl::context> ssl_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
};

Connection::Connection(ServerCore& server, Executor executor) : server_(server), executor_(std::move(executor)) {}

void Connection::Arm(base::Duration limit) {
  std::uint64_t deadline = ++deadline_;
  timer_ = server_.clock().AfterFunc(limit, [gate = server_.gate(), weak = weak_from_this(), deadline] {
    gate->Post(weak, [deadline](Connection& connection) {
      if (connection.deadline_ == deadline) connection.Abort();
    });
  });
}

void Connection::Disarm() {
  ++deadline_;
  timer_.reset();
}

void Connection::ArmTokenLimit(base::Duration limit) {
  token_timer_ = server_.clock().AfterFunc(limit, [gate = server_.gate(), weak = weak_from_this()] {
    gate->Post(weak, [](Connection& connection) {
      if (connection.token_timer_) connection.Abort();
    });
  });
}

void Connection::MarkIdle() { idle_since_ = server_.NextIdleMark(); }

namespace {

// The handle a WebSocket handler holds; it owns no network object, so it may
// outlive the server.
class SocketHandle final : public WebSocket {
 public:
  SocketHandle(Request upgrade, std::size_t send_queue, std::shared_ptr<Gate> gate)
      : upgrade_(std::move(upgrade)), out_(static_cast<std::ptrdiff_t>(send_queue)), gate_(std::move(gate)) {}

  void Attach(std::weak_ptr<Connection> connection) { connection_ = std::move(connection); }

  const Request& Upgrade() const override { return upgrade_; }

  Result<Message> Read() override {
    Post(&Connection::ReadMessage);
    if (auto message = in_.Pop()) return std::move(*message);
    std::lock_guard lock(mu_);
    if (!reason_) return Fail(kConnectionClosed);
    return Fail(
        Error(fmt::format("{}: {}", kConnectionClosed.message(), reason_->message())).WithCause(kConnectionClosed));
  }

  bool Send(Message message) override {
    if (!out_.Push(std::move(message))) return false;
    Post(&Connection::WriteQueued);
    return true;
  }

  bool TrySend(Message message) override {
    if (!out_.TryPush(std::move(message))) return false;
    Post(&Connection::WriteQueued);
    return true;
  }

  void Close() override {
    End(std::nullopt);
    gate_->Post(connection_, [](Connection& connection) { connection.Abort(); });
  }

  // The connection ended; queued messages are dropped. Sending is closed
  // first, so that a handler woken by its Read failing can send no more.
  void End(std::optional<Error> reason) {
    {
      std::lock_guard lock(mu_);
      if (!reason_ && reason) reason_ = std::move(reason);
    }
    out_.Close();
    out_.TryPopAll();
    in_.Close();
  }

  base::Queue<Message>& in() { return in_; }
  base::Queue<Message>& out() { return out_; }

 private:
  void Post(void (Connection::*fn)()) {
    gate_->Post(connection_, [fn](Connection& connection) { (connection.*fn)(); });
  }

  const Request upgrade_;
  base::Queue<Message> in_{1};
  base::Queue<Message> out_;
  std::shared_ptr<Gate> gate_;
  std::weak_ptr<Connection> connection_;
  base::Mutex mu_;
  std::optional<Error> reason_ KIVO_GUARDED_BY(mu_);
};

}  // namespace

// One WebSocket: reads one message per Read, writes the send queue in order.
template <class Stream>
class SocketConnection final : public Connection {
 public:
  SocketConnection(ServerCore& server, Stream stream, std::shared_ptr<SocketHandle> handle)
      : Connection(server, stream.get_executor()), ws_(std::move(stream)), handle_(std::move(handle)) {}

  ~SocketConnection() override { handle_->End(std::nullopt); }

  void Start(http::request<http::string_body> upgrade, WebSocketHandler handler) {
    // An upgrade meeting a stop ends here; the stop does not see it.
    if (!server_.Track(shared_from_this(), false)) return Fail(ErrorCode());
    auto self = std::static_pointer_cast<SocketConnection>(shared_from_this());
    // Open until it fails or is closed, whether or not a read is running.
    alive_ = self;
    handle_->Attach(self);
    ws_.set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.erase(http::field::server); }));
    ws_.read_message_max(server_.options().max_message_bytes);
    Arm(server_.options().header_timeout);
    upgrade_ = std::move(upgrade);
    ws_.async_accept(upgrade_, [self, handler = std::move(handler)](ErrorCode ec) {
      self->Disarm();
      if (ec) return self->Fail(ec);
      std::shared_ptr<WebSocket> handle = self->handle_;
      bool started = self->server_.Spawn([handler, handle] {
        handler(handle);
        handle->Close();
      });
      if (!started) self->Abort();
    });
  }

  void Abort() override { Fail(ErrorCode()); }

  void ReadMessage() override {
    if (reading_ || closed_) return;
    reading_ = true;
    ws_.async_read(buffer_, [self = Self()](ErrorCode ec, std::size_t) {
      self->reading_ = false;
      if (ec) return self->Fail(ec);
      Message message{!self->ws_.got_text(), beast::buffers_to_string(self->buffer_.data())};
      self->buffer_.consume(self->buffer_.size());
      self->handle_->in().TryPush(std::move(message));
    });
  }

  void WriteQueued() override {
    if (writing_ || closed_) return;
    auto next = handle_->out().TryPop();
    if (!next) return;
    writing_ = true;
    current_ = std::move(*next);
    ws_.binary(current_.binary);
    write_started_ = server_.clock().Now();
    if (!write_watch_) WatchWrite(write_started_ + server_.options().write_timeout);
    ws_.async_write(asio::buffer(current_.data), [self = Self()](ErrorCode ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->Fail(ec);
      self->WriteQueued();
    });
  }

 private:
  // One timer watches every write instead of one armed and stopped per
  // message: a page sent 60 frames a second would wake the timer thread and
  // take its lock each time, on the road of every frame. At `due` it closes
  // the connection if the write under way began a whole limit ago, else it
  // waits for that write's own limit.
  void WatchWrite(base::TimePoint due) {
    write_watch_ = server_.clock().AfterFuncAt(due, [gate = server_.gate(), weak = weak_from_this()] {
      gate->Post(weak, [](Connection& connection) { static_cast<SocketConnection&>(connection).WriteWatched(); });
    });
  }

  void WriteWatched() {
    write_watch_.reset();
    if (!writing_ || closed_) return;
    const base::TimePoint due = write_started_ + server_.options().write_timeout;
    if (server_.clock().Now() >= due) return Abort();
    WatchWrite(due);
  }

  void Fail(ErrorCode ec) {
    if (closed_) return;
    closed_ = true;
    handle_->End(ec ? std::optional<Error>(Error(ec.message())) : std::nullopt);
    Disarm();
    write_watch_.reset();
    ErrorCode ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    server_.Closed();
    server_.SocketEnded();
    alive_.reset();
  }

  std::shared_ptr<SocketConnection> Self() { return std::static_pointer_cast<SocketConnection>(shared_from_this()); }

  websocket::stream<Stream> ws_;
  std::shared_ptr<SocketHandle> handle_;
  std::shared_ptr<SocketConnection> alive_;
  http::request<http::string_body> upgrade_;
  beast::flat_buffer buffer_;
  Message current_;
  base::TimePoint write_started_{};
  std::unique_ptr<base::Timer> write_watch_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
};

// One HTTP connection: reads requests one after another, hands each to its
// route and writes the answers in order.
template <class Stream>
class HttpConnection final : public Connection {
 public:
  HttpConnection(ServerCore& server, Stream stream)
      : Connection(server, stream.get_executor()), stream_(std::move(stream)) {}

  // Tracked from its accept, so that a stop meeting it before this runs
  // aborts it too.
  void Start() {
    if (state_ == State::kClosed) return;
    MarkIdle();
    Arm(server_.options().header_timeout);
    if (UnauthenticatedSince() != 0) ArmTokenLimit(*server_.options().authenticate_within);
    Handshake(stream_, [self = Self()](ErrorCode ec) {
      if (ec) return self->Abort();
      self->ReadHead();
    });
  }

  void Abort() override {
    if (state_ == State::kClosed || state_ == State::kUpgraded) return;
    state_ = State::kClosed;
    MarkBusy();
    StopAwaitingToken();
    pending_.reset();
    if (auto exchange = exchange_.lock(); exchange && streaming_) exchange->Abandoned();
    Disarm();
    ErrorCode ignored;
    Lowest(stream_).close(ignored);
    server_.Closed();
  }

  void Drain() override {
    if (state_ == State::kWaiting || state_ == State::kHead) Abort();
  }

  void Answer(std::uint64_t seq, Outgoing outgoing) override {
    if (seq != seq_) return;
    pending_.reset();
    if (outgoing.kind == Outgoing::Kind::kClose) {
      if (state_ == State::kWriting) {
        streaming_ = false;
        close_after_write_ = true;
      } else if (state_ == State::kPending || state_ == State::kHeld) {
        streaming_ = false;
        Abort();
      }
      return;
    }
    if (outgoing.kind == Outgoing::Kind::kMore) return More(std::move(outgoing.response.body));
    if (state_ != State::kPending) return;
    if (outgoing.kind == Outgoing::Kind::kStream) {
      streaming_ = true;
      return Write(Serialize(outgoing.response, std::nullopt, !head_, true), State::kHeld, false);
    }
    bool unfinished = outgoing.kind == Outgoing::Kind::kUnfinished;
    std::size_t length = unfinished ? outgoing.content_length : outgoing.response.body.size();
    bool close = !keep_alive_ || server_.draining();
    Write(Serialize(outgoing.response, length, !head_, close), unfinished ? State::kHeld : State::kWaiting, close);
  }

 private:
  enum class State { kWaiting, kHead, kBody, kPending, kWriting, kHeld, kLingering, kUpgraded, kClosed };

  std::shared_ptr<HttpConnection> Self() { return std::static_pointer_cast<HttpConnection>(shared_from_this()); }

  const Options& options() const { return server_.options(); }

  // Waits for the next request's first byte, then reads its head.
  void NextRequest() {
    state_ = State::kWaiting;
    MarkIdle();
    if (!reading_ahead_ && buffer_.size() > 0) return ReadHead();
    Arm(options().idle_timeout);
    ReadAhead();
  }

  // A read that completed just before an abort still calls back: a closed
  // connection reads and dispatches nothing more.
  void ReadHead() {
    if (state_ == State::kClosed) return;
    state_ = State::kHead;
    if (!first_) Arm(options().header_timeout);
    first_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options().max_header_bytes));
    parser_->body_limit(options().max_body_bytes);
    http::async_read_header(stream_, buffer_, *parser_, [self = Self()](ErrorCode ec, std::size_t) {
      if (ec) return self->ReadFailed(ec);
      self->ReadBody();
    });
  }

  void ReadBody() {
    if (state_ == State::kClosed) return;
    if (parser_->is_done()) return Dispatch();
    state_ = State::kBody;
    Arm(options().body_timeout);
    auto read = [self = Self()] {
      http::async_read(self->stream_, self->buffer_, *self->parser_, [self](ErrorCode ec, std::size_t) {
        if (ec) return self->ReadFailed(ec);
        self->Dispatch();
      });
    };
    if (!beast::iequals(parser_->get()[http::field::expect], "100-continue")) return read();
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue), [self = Self(), read](ErrorCode ec, std::size_t) {
      if (ec) return self->Abort();
      read();
    });
  }

  void ReadFailed(ErrorCode ec) {
    if (state_ == State::kClosed) return;
    if (ec == http::error::header_limit) return Refuse(Response::Text(431, "request header too large\n"));
    if (ec == http::error::body_limit) return Refuse(Response::Text(413, "request body too large\n"));
    static const auto& kHttpErrors = ErrorCode(http::error::end_of_stream).category();
    if (ec.category() == kHttpErrors && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Refuse(Response::Text(400, "bad request\n"));
    }
    Abort();
  }

  // Answers a request that goes no further, then closes.
  void Refuse(Response response) {
    keep_alive_ = false;
    head_ = false;
    Write(Serialize(response, response.body.size(), true, true), State::kWaiting, true);
  }

  void Dispatch() {
    if (state_ == State::kClosed) return;
    Disarm();
    MarkBusy();
    state_ = State::kPending;
    ++seq_;
    // Kept alive until the answer comes, however long the handler takes.
    pending_ = Self();
    http::request<http::string_body> message = parser_->release();
    keep_alive_ = message.keep_alive();
    head_ = message.method() == http::verb::head;
    const Router::Route* route = nullptr;
    bool path_known = false;
    std::string_view target = View(message.target());
    std::string_view path = target.substr(0, target.find('?'));
    for (const auto& candidate : server_.router().Routes()) {
      if (candidate.path != path) continue;
      path_known = true;
      if (candidate.method.empty() || candidate.method == View(message.method_string())) {
        route = &candidate;
        break;
      }
    }
    if (route == nullptr) {
      Request request = ToRequest(message);
      if (path_known) {
        Response refused = Response::Text(405, "405 method not allowed\n");
        return Reply(std::move(refused));
      }
      if (server_.router().Other()) return Handle(server_.router().Other(), std::move(request));
      return Reply(Response::Text(404, "404 page not found\n"));
    }
    if (!Allowed(*route, message)) return;
    if (route->websocket) {
      if (!server_.TakeSocket()) return Reply(Response::Text(503, "too many connections\n"));
      return Upgrade(std::move(message), route->websocket);
    }
    Handle(route->http, ToRequest(message));
  }

  // Checks the route's Host, token and Origin rules, answering a refusal.
  bool Allowed(const Router::Route& route, const http::request<http::string_body>& message) {
    const Access& access = route.access;
    auto origin_field = message.find(http::field::origin);
    std::optional<std::string_view> origin;
    if (origin_field != message.end()) origin = View(origin_field->value());
    std::optional<Refusal> refusal;
    if (access.check_host && View(message[http::field::host]) != server_.Address()) {
      refusal = Refusal::kHost;
    } else if (!access.token.empty()) {
      Request query;
      std::string_view target = View(message.target());
      if (std::size_t q = target.find('?'); q != std::string_view::npos) query.query = target.substr(q + 1);
      if (!SameSecret(query.QueryValue(access.token_key), access.token)) refusal = Refusal::kToken;
    }
    if (!refusal && access.origin && !access.origin(origin)) refusal = Refusal::kOrigin;
    if (!refusal && route.websocket && !websocket::is_upgrade(message)) refusal = Refusal::kNotWebSocket;
    if (!refusal) {
      if (!access.token.empty()) StopAwaitingToken();
      return true;
    }
    if (access.on_refused) {
      access.on_refused(
          Refused{*refusal, route.path, origin ? std::optional<std::string>(std::string(*origin)) : std::nullopt});
    }
    if (*refusal == Refusal::kNotWebSocket) {
      Reply(Response::Text(400, "not a WebSocket handshake\n"));
    } else {
      Reply(Response::Text(403, "forbidden"));
    }
    return false;
  }

  void Reply(Response response) {
    Responder(std::make_shared<Responder::State>(weak_from_this(), server_.gate(), seq_)).Send(std::move(response));
  }

  void Handle(const HttpHandler& handler, Request request) {
    ReadAhead();
    auto exchange = std::make_shared<Responder::State>(weak_from_this(), server_.gate(), seq_);
    exchange_ = exchange;
    handler(std::move(request), Responder(std::move(exchange)));
  }

  void Upgrade(http::request<http::string_body> message, const WebSocketHandler& handler) {
    pending_.reset();
    Disarm();
    state_ = State::kUpgraded;
    auto handle = std::make_shared<SocketHandle>(ToRequestCopy(message), options().send_queue, server_.gate());
    auto socket = std::make_shared<SocketConnection<Stream>>(server_, std::move(stream_), handle);
    socket->Start(std::move(message), handler);
  }

  static Request ToRequestCopy(const http::request<http::string_body>& message) {
    http::request<http::string_body> copy = message;
    return ToRequest(copy);
  }

  void Write(std::string bytes, State after, bool close) {
    state_ = State::kWriting;
    out_ = std::move(bytes);
    Arm(options().write_timeout);
    asio::async_write(stream_, asio::buffer(out_), [self = Self(), after, close](ErrorCode ec, std::size_t) {
      if (self->state_ == State::kClosed) return;
      self->Disarm();
      if (ec) return self->Abort();
      // What a stream queued meanwhile goes out before a close.
      if (after == State::kHeld && !self->more_.empty()) {
        return self->Write(std::exchange(self->more_, {}), State::kHeld, false);
      }
      if (self->close_after_write_) return self->Abort();
      if (after == State::kHeld) {
        self->state_ = State::kHeld;
        // A peer that left while this was written is noticed now.
        return self->ReadAhead();
      }
      if (close) return self->Linger();
      if (self->server_.draining()) return self->Abort();
      self->NextRequest();
    });
  }

  // Writes more of a streamed answer now, or after the write under way.
  void More(std::string bytes) {
    if (!streaming_ || head_) return;
    if (state_ == State::kHeld) return Write(std::move(bytes), State::kHeld, false);
    if (state_ != State::kWriting) return;
    more_ += bytes;
    if (more_.size() > kStreamBacklog) Abort();
  }

  // Half-closes and discards what the peer still sends, so that the peer
  // reads the last answer instead of a reset.
  void Linger() {
    state_ = State::kLingering;
    ErrorCode ignored;
    Lowest(stream_).shutdown(tcp::socket::shutdown_send, ignored);
    Arm(kLingerLimit);
    buffer_.consume(buffer_.size());
    ReadAhead();
  }

  // Reads whatever comes while no parser is reading: the next request's
  // first bytes, the peer going away while an answer is pending, or what
  // a closing connection discards.
  void ReadAhead() {
    if (reading_ahead_ || state_ == State::kClosed) return;
    // Bytes already waiting are the next request: its parser reads on.
    if (state_ != State::kLingering && buffer_.size() > 0) return;
    reading_ahead_ = true;
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = Self()](ErrorCode ec, std::size_t n) {
      self->reading_ahead_ = false;
      if (self->state_ == State::kClosed) return;
      if (ec) return self->PeerGone();
      self->buffer_.commit(n);
      self->AfterReadAhead();
    });
  }

  void AfterReadAhead() {
    switch (state_) {
      case State::kWaiting:
        return ReadHead();
      case State::kPending:
      case State::kWriting:
      case State::kHeld:
        return ReadAhead();
      case State::kLingering:
        discarded_ += buffer_.size();
        buffer_.consume(buffer_.size());
        if (discarded_ > kDiscardLimit) return Abort();
        return ReadAhead();
      default:
        return;
    }
  }

  void PeerGone() {
    if (state_ == State::kWriting) return;
    if (auto exchange = exchange_.lock(); exchange && state_ == State::kPending) exchange->Abandoned();
    Abort();
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;
  State state_ = State::kWaiting;
  std::uint64_t seq_ = 0;
  std::shared_ptr<HttpConnection> pending_;
  std::weak_ptr<Responder::State> exchange_;
  std::size_t discarded_ = 0;
  bool first_ = true;
  bool keep_alive_ = true;
  bool head_ = false;
  bool close_after_write_ = false;
  bool reading_ahead_ = false;
  bool streaming_ = false;
  // Stream bytes waiting for the write under way.
  std::string more_;
};

void ServerCore::Accept() {
  acceptor_.async_accept(asio::make_strand(io_), [this](ErrorCode ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or memory, say: try again shortly.
      accept_retry_ =
          clock_.AfterFunc(std::chrono::milliseconds(100), [this] { gate_->Post(io_, [this] { Accept(); }); });
      return;
    }
    ++accepted_;
    if (!ThisUsers(socket) || !MakeRoom()) {
      ErrorCode ignored;
      socket.close(ignored);
      return Accept();
    }
    auto serve = [this](auto connection) {
      if (options_.authenticate_within) connection->AwaitToken(NextIdleMark());
      if (Track(connection, true)) asio::dispatch(connection->executor(), [connection] { connection->Start(); });
    };
    if (ssl_) {
      serve(std::make_shared<HttpConnection<ssl::stream<tcp::socket>>>(
          *this, ssl::stream<tcp::socket>(std::move(socket), *ssl_)));
    } else {
      serve(std::make_shared<HttpConnection<tcp::socket>>(*this, std::move(socket)));
    }
    Accept();
  });
}

Server::Server(std::unique_ptr<ServerCore> core) : core_(std::move(core)) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::Start(Router router, Options options) {
  auto core = std::make_unique<ServerCore>(std::move(router), options);
  if (auto ok = core->Start(); !ok) return Fail(ok.error());
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

std::uint16_t Server::Port() const { return core_->Port(); }
std::string Server::Address() const { return core_->Address(); }
std::size_t Server::Accepted() const { return core_->Accepted(); }
void Server::Shutdown(const Context& ctx) { core_->Shutdown(ctx); }
void Server::Stop() { core_->Stop(); }

}  // namespace kivo::localserver
