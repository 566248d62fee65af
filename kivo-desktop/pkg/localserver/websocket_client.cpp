// The client on Boost.Beast. Each connection runs its own I/O thread, which
// is an implicit strand: every operation on the stream is posted there, and
// the calling thread waits for its result, aborting the socket when a time
// limit passes or the dialing context ends.
#include "pkg/localserver/websocket_client.h"

#include <charconv>
#include <future>
#include <optional>
#include <type_traits>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/base/task.h"
#include "pkg/localserver/server.h"

namespace kivo::localserver {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Steady = std::chrono::steady_clock;

// Turns a URL into an open connection and offers blocking calls over Beast's asynchronous stream.
// Dial parses the URL, picks the plain or TLS form of Connection and runs its Open, which
// resolves, connects, secures and upgrades under one deadline. Open, Read and Write go through
// Await, which blocks on a future until the operation has completed. Close does not wait: it sets
// closing_, and reading_ then decides whether the read under way or the close itself calls Drop,
// which ends the socket and fulfils closed_ for the destructor.
struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  // The Host header: the authority as the URL gives it.
  std::string authority;
  std::string target;
};

Result<Url> ParseUrl(std::string_view text) {
  Url url;
  std::string_view rest;
  if (text.starts_with("ws://")) {
    rest = text.substr(5);
  } else if (text.starts_with("wss://")) {
    url.tls = true;
    rest = text.substr(6);
  } else {
    return Fail("websocket: the URL must start with ws:// or wss://");
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return Fail("websocket: credentials in the URL are not supported");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("websocket: unclosed IPv6 address in the URL");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Fail("websocket: bad port in the URL");
    // An empty port, as in "[::1]" or "[::1]:", is left for the scheme's default below.
    if (!after.empty()) port = after.substr(1);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Fail("websocket: the URL has no host");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is not a digit, so "80x" is caught by the `end`
    // check, while 99999 parses and is caught by the range.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return Fail("websocket: bad port in the URL");
    }
  }
  url.host = std::string(host);
  url.port = port.empty() ? (url.tls ? "443" : "80") : std::string(port);
  url.authority = std::string(authority);
  return url;
}

bool IsAddress(const std::string& host) {
  ErrorCode ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  ErrorCode ec;
  auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// Keeps kConnectionClosed as the cause, so that callers can test for it with Is() while the
// message still tells the reason.
Error Closed(std::string reason) {
  return Error(fmt::format("{}: {}", kConnectionClosed.message(), reason)).WithCause(kConnectionClosed);
}

}  // namespace

// Hides the stream's type from the header: the plain and the TLS connection are different Beast
// types behind one interface.
class WebSocketClient::Impl {
 public:
  virtual ~Impl() = default;
  virtual Result<void> Open(const Context& ctx, const Url& url) = 0;
  virtual Result<std::string> Read() = 0;
  virtual Result<void> Write(std::string_view text) = 0;
  virtual void Close() = 0;
};

namespace {

template <bool kTls>
class Connection final : public WebSocketClient::Impl {
  using Lower = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  explicit Connection(WebSocketClientOptions options)
      : options_(std::move(options)), work_(asio::make_work_guard(ioc_)), resolver_(ioc_) {
    if constexpr (kTls) {
      // ws_ holds a reference to the context, so the context must exist first and outlive it.
      ssl_.emplace(ssl::context::tls_client);
      ws_.emplace(ioc_, *ssl_);
    } else {
      ws_.emplace(ioc_);
    }
    (void)io_.Start([this](const Context& ctx) {  // a new task: nothing to refuse
      // Cancelling the task stops the context, which is what makes run() return despite the work
      // guard.
      auto stop = ctx.OnCancel([this] { ioc_.stop(); });
      ioc_.run();
    });
  }

  // Waits for Drop, which fulfils closed_ at the end of the close handshake, before stopping the
  // thread; stopping first would leave the close frame unsent. A connection that was not opened is
  // dropped at once, so a failed dial does not wait here.
  ~Connection() override {
    Close();
    closed_future_.wait_for(options_.close_limit);
    io_.Stop();
  }

  Result<void> Open(const Context& ctx, const Url& url) override {
    // One deadline for all steps: with a limit of 10 s, a lookup that takes 3 s leaves 7 s for
    // everything after it.
    const Steady::time_point deadline = Steady::now() + options_.connect_limit;
    if constexpr (kTls) {
      if (auto configured = ConfigureTls(url.host); !configured) return configured;
    }
    auto endpoints = Await<tcp::resolver::results_type>(
        [this, &url](auto done) {
          resolver_.async_resolve(url.host, url.port, [done](ErrorCode ec, tcp::resolver::results_type found) {
            if (ec) return done(Fail(ec.message()));
            done(std::move(found));
          });
        },
        &ctx, deadline, "websocket resolve");
    if (!endpoints) return Fail(std::move(endpoints.error()));
    auto connected = Step(
        [this, &endpoints](auto done) {
          // Tries the endpoints found in turn until one accepts.
          beast::get_lowest_layer(*ws_).async_connect(*endpoints,
                                                      [done](ErrorCode ec, const tcp::endpoint&) { done(ec); });
        },
        &ctx, deadline, "websocket connect");
    if (!connected) return connected;
    if constexpr (kTls) {
      auto secured = Step([this](auto done) { ws_->next_layer().async_handshake(ssl::stream_base::client, done); },
                          &ctx, deadline, "websocket TLS handshake");
      if (!secured) return secured;
    }
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_limit);
    timeouts.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options_.idle_limit);
    // Beast pings after half the idle timeout without traffic, so a quiet but living peer is kept:
    // with 60 s, the ping goes out at 30 s.
    timeouts.keep_alive_pings = true;
    ws_->set_option(timeouts);
    ws_->read_message_max(options_.max_message_bytes);
    ws_->text(true);
    // Each message goes out as one frame, so a close waits for a message
    // under way instead of cutting in between its fragments.
    ws_->auto_fragment(false);
    return Step([this, &url](auto done) { ws_->async_handshake(url.authority, url.target, done); }, &ctx, deadline,
                "websocket upgrade");
  }

  // Has no deadline of its own, as a peer may rightly stay quiet for long; the stream's idle
  // timeout ends the wait when the peer is gone.
  Result<std::string> Read() override {
    return Await<std::string>(
        [this](auto done) {
          // Checked on the I/O thread, in the same order as Close's posted work, so no read starts
          // once closing has begun.
          if (closing_) return done(Fail(Closed("closed by us")));
          reading_ = true;
          ReadMessage(std::move(done));
        },
        nullptr, std::nullopt, "websocket read");
  }

  // `text` is not copied: the caller is blocked until the write completes, even past the limit. A
  // write that runs out of time drops the whole connection, since a frame cut short cannot be
  // resumed.
  Result<void> Write(std::string_view text) override {
    return Step(
        [this, text](auto done) {
          if (closing_) return done(websocket::error::closed);
          ws_->async_write(asio::buffer(text.data(), text.size()), [done](ErrorCode ec, std::size_t) { done(ec); });
        },
        nullptr, Steady::now() + options_.write_limit, "websocket write");
  }

  // The close frame goes out after a write in flight; then the stream reads
  // until the peer's close frame and its end of the connection, so that no
  // unread bytes turn our end into a reset the peer sees as 1006. All of it
  // is bounded by the close limit.
  void Close() override {
    asio::post(ioc_, [this] {
      // Makes repeated calls harmless; closing_ is not reset.
      if (closing_) return;
      closing_ = true;
      if (!ws_->is_open()) return Drop();
      close_timer_.expires_after(options_.close_limit);
      close_timer_.async_wait([this](ErrorCode ec) {
        // Drop cancels this timer, which then completes with an error and must not drop again.
        if (!ec) Drop();
      });
      websocket::stream_base::timeout timeouts;
      // Beast bounds the close by the handshake timeout, which Open set to the connect limit. The
      // options are read first so that the idle settings stay as they are.
      ws_->get_option(timeouts);
      timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options_.close_limit);
      ws_->set_option(timeouts);
      ws_->async_close(websocket::close_code::normal, [this](ErrorCode) {
        // A read under way goes on to the end of the handshake and drops then.
        if (!reading_) Drop();
      });
    });
  }

 private:
  Result<void> ConfigureTls(const std::string& host) {
    ErrorCode ec;
    // The caller's certificates are added to the system store, not put in its place.
    ssl_->set_default_verify_paths(ec);
    if (!ec && !options_.ca_pem.empty()) ssl_->add_certificate_authority(asio::buffer(options_.ca_pem), ec);
    if (ec) return Fail(Errorf("websocket TLS setup: {}", ec.message()));
    ws_->next_layer().set_verify_mode(ssl::verify_peer);
    // Without this, a valid certificate for some other host would be accepted.
    ws_->next_layer().set_verify_callback(ssl::host_name_verification(host));
    // Server name indication is for names only, never for addresses.
    if (!IsAddress(host) && SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), host.c_str()) != 1) {
      return Fail("websocket TLS setup: cannot set the server name");
    }
    return {};
  }

  // Once closing, messages that still arrive are discarded and the read goes
  // on until the handshake ends.
  template <class Done>
  void ReadMessage(Done done) {
    ws_->async_read(buffer_, [this, done](ErrorCode ec, std::size_t) {
      if (!ec && closing_) {
        // The buffer must be emptied after each message, as the next read appends to what is
        // there.
        buffer_.consume(buffer_.size());
        return ReadMessage(done);
      }
      reading_ = false;
      if (ec) {
        // The end of a read during closing is the end of the handshake, whose own handler leaves
        // the drop to this one while reading_ is set.
        if (closing_) Drop();
        return done(Fail(Closed(Reason(ec))));
      }
      std::string data = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      done(std::move(data));
    });
  }

  // Ends the socket at once; pending operations complete with an error.
  void Drop() {
    ErrorCode ignored;
    resolver_.cancel();
    close_timer_.cancel();
    beast::get_lowest_layer(*ws_).socket().close(ignored);
    if (!closed_set_) {
      closed_set_ = true;
      closed_.set_value();
    }
  }

  std::string Reason(ErrorCode ec) const {
    if (ec == websocket::error::closed) return fmt::format("closed by the peer (code {})", ws_->reason().code);
    return ec.message();
  }

  // Runs `start(done)` on the I/O thread and waits for `done`; past the
  // deadline or once `ctx` ends, the socket is dropped so that it completes.
  template <class T, class Start>
  Result<T> Await(Start start, const Context* ctx, std::optional<Steady::time_point> deadline, std::string_view what) {
    // Shared because the completion handlers are copied and a promise cannot be.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    asio::post(ioc_,
               [start, promise] { start([promise](Result<T> result) { promise->set_value(std::move(result)); }); });
    CancelRegistration on_cancel;
    if (ctx != nullptr) on_cancel = ctx->OnCancel([this] { asio::post(ioc_, [this] { Drop(); }); });
    bool late = false;
    if (deadline && future.wait_until(*deadline) == std::future_status::timeout) {
      late = true;
      asio::post(ioc_, [this] { Drop(); });
    }
    // Waits again even when late: the operation may still use the caller's buffers until the drop
    // has completed it.
    Result<T> result = future.get();
    // A result that arrived just as the limit passed still counts as success. Otherwise the
    // context's error comes before the deadline's, and both replace the bare "aborted" error that
    // the drop causes.
    if (result) return result;
    if (ctx != nullptr && ctx->Err()) return Fail(Wrap(*ctx->Err(), what));
    if (late) return Fail(Wrap(kDeadlineExceeded, what));
    return Fail(Wrap(std::move(result.error()), what));
  }

  template <class Start>
  Result<void> Step(Start start, const Context* ctx, std::optional<Steady::time_point> deadline,
                    std::string_view what) {
    // The bool carries nothing; it only gives Await a value to deliver on success.
    auto done = Await<bool>(
        [start](auto finish) {
          start([finish](ErrorCode ec) {
            // The stream's own timers (upgrade, close) count as the deadline too.
            if (ec == beast::error::timeout) return finish(Fail(kDeadlineExceeded));
            if (ec) return finish(Fail(ec.message()));
            finish(true);
          });
        },
        ctx, deadline, what);
    if (!done) return Fail(std::move(done.error()));
    return {};
  }

  const WebSocketClientOptions options_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::resolver resolver_;
  asio::steady_timer close_timer_{ioc_};
  std::optional<ssl::context> ssl_;
  std::optional<websocket::stream<Lower>> ws_;
  beast::flat_buffer buffer_;
  // Touched on the I/O thread only.
  bool reading_ = false;
  bool closing_ = false;
  bool closed_set_ = false;
  std::promise<void> closed_;
  std::future<void> closed_future_ = closed_.get_future();
  // Last, so that it is destroyed before the members its thread uses.
  base::Task io_;
};

}  // namespace

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::Dial(const Context& ctx, std::string_view url,
                                                               WebSocketClientOptions options) {
  auto parsed = ParseUrl(url);
  if (!parsed) return Fail(std::move(parsed.error()));
  // Checked before a Connection exists, so a refused URL starts no thread and looks up no name.
  if (!parsed->tls && !IsLoopback(parsed->host)) {
    return Fail("websocket: plain ws:// is only allowed to this machine; use wss://");
  }
  std::unique_ptr<Impl> impl;
  if (parsed->tls) {
    impl = std::make_unique<Connection<true>>(std::move(options));
  } else {
    impl = std::make_unique<Connection<false>>(std::move(options));
  }
  if (auto opened = impl->Open(ctx, *parsed); !opened) return Fail(std::move(opened.error()));
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
WebSocketClient::~WebSocketClient() = default;

Result<std::string> WebSocketClient::Read() { return impl_->Read(); }
Result<void> WebSocketClient::Write(std::string_view text) { return impl_->Write(text); }
void WebSocketClient::Close() { impl_->Close(); }

}  // namespace kivo::localserver
