#include "pkg/login/browser_signin.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "pkg/base/encoding.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/queue.h"
#include "pkg/base/random.h"
#include "pkg/base/waiter.h"
#include "pkg/login/callback_page.h"

namespace kivo::login {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kClientId = "kivo-desktop";
constexpr std::string_view kVerifierAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
constexpr std::size_t kVerifierLength = 128;
constexpr std::size_t kMaxTokenAnswer = 1 << 20;
constexpr std::string_view kCloseTab = "You can close this tab and go back to Kivo Desktop.";
constexpr std::string_view kNotSignedInTitle = "You're not signed in";

// A draw from the secure random source without modulo bias.
Result<std::string> MakeVerifier() {
  constexpr unsigned kLimit = 256 - 256 % kVerifierAlphabet.size();
  std::string verifier;
  std::array<std::uint8_t, 64> pool{};
  while (verifier.size() < kVerifierLength) {
    if (auto ok = base::SecureRandom(pool); !ok) return Fail(ok.error());
    for (std::uint8_t b : pool) {
      if (b < kLimit && verifier.size() < kVerifierLength) verifier += kVerifierAlphabet[b % kVerifierAlphabet.size()];
    }
  }
  return verifier;
}

Result<std::string> MakeState() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto ok = base::SecureRandom(bytes); !ok) return Fail(ok.error());
  return base::Base64UrlEncode(std::span<const std::uint8_t>(bytes));
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The first value of `key` in a query, empty when absent.
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find_first_of("&");
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (Unescape(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1));
    }
  }
  return {};
}

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Callback {
  std::string code;
  std::optional<Error> err;
};

// Counts live connections so shutting down can wait for them.
struct Tracker {
  std::mutex mu;
  std::condition_variable idle;
  int live = 0;
  bool closed = false;  // the listener is closed
};

}  // namespace

Error MakeSignInRefused(std::string code) {
  std::string message = "sign-in refused: " + code;
  return Error::WithDetail(std::move(message), SignInRefusedError{std::move(code)});
}

std::string SignInErrorMessage(const Error& err) {
  if (const auto* refused = As<SignInRefusedError>(err)) {
    if (refused->code == "access_denied") return "Sign-in was cancelled in the browser.";
    if (refused->code == "temporarily_unavailable") {
      return "Signing in isn't available at the moment. Please try again later.";
    }
  }
  return "Sign-in didn't finish. Please try again.";
}

class BrowserSignIn::Impl {
 public:
  explicit Impl(BrowserSignInOptions options)
      : options_(options),
        client_(options.client != nullptr ? *options.client : httpclient::ShortClient()),
        clock_(options.clock != nullptr ? *options.clock : base::RealClock()) {}

  ~Impl() {
    Shutdown(std::chrono::nanoseconds(0));
    acceptor_.reset();
  }

  Result<void> Start() {
    std::optional<domains::Manager> built_in;
    const domains::Manager& domains = options_.domains != nullptr ? *options_.domains : built_in.emplace(domains::New());
    auto verifier = MakeVerifier();
    if (!verifier) return Fail(Wrap(verifier.error(), "making the sign-in verifier"));
    auto state = MakeState();
    if (!state) return Fail(Wrap(state.error(), "making the sign-in state"));
    verifier_ = std::move(*verifier);
    state_ = std::move(*state);

    boost::system::error_code ec;
    acceptor_.emplace(io_);
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_->open(at.protocol(), ec);
    if (!ec) acceptor_->bind(at, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Errorf("opening the sign-in listener: {}", ec.message()));
    redirect_uri_ = fmt::format("http://127.0.0.1:{}/callback", acceptor_->local_endpoint().port());

    token_url_ = domains.Auth("auth/oauth/token");
    auto digest = base::Sha256(verifier_);
    url_ = domains.Auth("auth/oauth/authorize") + "?" +
           httpclient::FormEncode({{"client_id", std::string(kClientId)},
                                   {"code_challenge", base::Base64UrlEncode(std::span<const std::uint8_t>(digest))},
                                   {"code_challenge_method", "S256"},
                                   {"redirect_uri", redirect_uri_},
                                   {"response_type", "code"},
                                   {"state", state_}});
    Accept();
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  const std::string& url() const { return url_; }

  Result<Tokens> Finish(const Context& ctx) {
    base::Waiter waiter;
    waiter.Add(callbacks_);
    waiter.Add(ctx.DoneSource());
    Result<Tokens> result = Fail(kSignInCancelled);
    std::optional<Callback> callback;
    if (waiter.Wait() == 0) callback = callbacks_.TryPop();
    if (callback && callback->err) {
      result = Fail(*callback->err);
    } else if (callback) {
      result = Exchange(ctx, callback->code);
      if (!result && ctx.Done()) result = Fail(kSignInCancelled);
      exchanged_.TryPush(result ? std::nullopt : std::optional<Error>(result.error()));
      asio::post(io_, [this] { NotifyWaiting(); });
    }
    Shutdown(options_.shutdown_limit);
    return result;
  }

 private:
  class Session;

  void Accept();
  void Shutdown(std::chrono::nanoseconds limit);
  void NotifyWaiting();

  Result<Tokens> Exchange(const Context& ctx, const std::string& code) {
    httpclient::Request request;
    request.method = "POST";
    request.url = token_url_;
    request.ctx = ctx;
    request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    request.headers.Set("User-Agent", "Kivo Desktop");
    request.body = httpclient::FormEncode({{"client_id", std::string(kClientId)},
                                           {"code", code},
                                           {"code_verifier", verifier_},
                                           {"grant_type", "authorization_code"},
                                           {"redirect_uri", redirect_uri_}});
    auto answer = client_.Do(request, kMaxTokenAnswer);
    if (!answer) return Fail(answer.error());
    if (answer->status == 200) {
      auto tokens = DecodeTokens(answer->body);
      if (!tokens) return Fail(tokens.error());
      if (tokens->id_token.empty() || tokens->refresh_token.empty()) return Fail("token response has no tokens");
      return tokens;
    }
    auto body = base::ParseJson(answer->body);
    if (body && body->is_object()) {
      if (auto it = body->find("error"); it != body->end() && it->is_string() && !it->get<std::string>().empty()) {
        return Fail(MakeSignInRefused(it->get<std::string>()));
      }
    }
    return Fail(Errorf("token request returned status {}", answer->status));
  }

  const BrowserSignInOptions options_;
  const httpclient::Client& client_;
  base::Clock& clock_;
  std::string url_;
  std::string token_url_;
  std::string redirect_uri_;
  std::string verifier_;
  std::string state_;
  std::atomic<bool> delivered_{false};
  base::Queue<Callback> callbacks_{1};
  base::Queue<std::optional<Error>> exchanged_{1};
  std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>();
  std::thread thread_;

  // io thread only.
  std::weak_ptr<Session> waiting_;
  std::vector<std::weak_ptr<Session>> sessions_;

  // Destroyed first, with the handlers still queued on it.
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::io_context io_;
};

// One connection to the callback server. Its handlers run on the io thread.
class BrowserSignIn::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& impl, tcp::socket socket) : impl_(impl), tracker_(impl.tracker_), stream_(std::move(socket)) {
    std::lock_guard lock(tracker_->mu);
    ++tracker_->live;
  }

  ~Session() {
    std::lock_guard lock(tracker_->mu);
    --tracker_->live;
    tracker_->idle.notify_all();
  }

  void Start() {
    parser_.body_limit(64 * 1024);
    stream_.expires_after(impl_.options_.header_limit);
    http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Handle(self->parser_.get());
    });
  }

  bool Reading() const { return reading_; }

  void OutcomeReady() { Settle(Outcome::kExchanged); }

  void Close() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  enum class Outcome { kExchanged, kTimedOut, kAbandoned };

  void Handle(const http::request<http::string_body>& request) {
    reading_ = false;
    stream_.expires_never();
    std::string_view target = request.target();
    std::size_t q = target.find('?');
    if (target.substr(0, q) != "/callback") return WriteNotFound();
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

    if (!SameSecret(QueryValue(query, "state"), impl_.state_)) {
      return WritePage(http::status::bad_request, "This sign-in has expired",
                       "Go back to Kivo Desktop and choose Sign in again.");
    }
    Callback callback;
    if (std::string error = QueryValue(query, "error"); !error.empty()) {
      callback.err = MakeSignInRefused(std::move(error));
    } else if (callback.code = QueryValue(query, "code"); callback.code.empty()) {
      callback.err = MakeSignInRefused("invalid_request");
    }
    if (impl_.delivered_.exchange(true)) return WritePage(http::status::ok, "Already done", kCloseTab);
    std::optional<Error> refusal = callback.err;
    impl_.callbacks_.TryPush(std::move(callback));
    if (refusal) return WritePage(http::status::ok, kNotSignedInTitle, SignInErrorMessage(*refusal));
    Wait();
  }

  // Waits for the exchange's outcome, the page's time limit, or the browser
  // giving up on the request, whichever comes first.
  void Wait() {
    impl_.waiting_ = weak_from_this();
    asio::io_context& io = impl_.io_;
    page_timer_ = impl_.clock_.AfterFunc(impl_.options_.page_wait, [weak = weak_from_this(), &io] {
      asio::post(io, [weak] {
        if (auto self = weak.lock()) self->Settle(Outcome::kTimedOut);
      });
    });
    stream_.async_read_some(asio::buffer(probe_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (ec) self->Settle(Outcome::kAbandoned);
    });
  }

  void Settle(Outcome outcome) {
    if (settled_) return;
    settled_ = true;
    page_timer_.reset();
    switch (outcome) {
      case Outcome::kAbandoned:
        return Close();
      case Outcome::kTimedOut:
        return WritePage(http::status::ok, "Nearly there", "Go back to Kivo Desktop to finish signing in.");
      case Outcome::kExchanged: {
        std::optional<std::optional<Error>> result = impl_.exchanged_.TryPop();
        if (!result) {
          return WritePage(http::status::ok, "Nearly there", "Go back to Kivo Desktop to finish signing in.");
        }
        if (*result) return WritePage(http::status::ok, kNotSignedInTitle, SignInErrorMessage(**result));
        return WritePage(http::status::ok, "You're signed in", kCloseTab);
      }
    }
  }

  void WritePage(http::status status, std::string_view title, std::string_view message) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    response->set(http::field::content_type, "text/html; charset=utf-8");
    response->set(http::field::cache_control, "no-store");
    response->set("Content-Security-Policy",
                  "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    response->set("Referrer-Policy", "no-referrer");
    response->body() = CallbackPage(title, message);
    Send(std::move(response));
  }

  void WriteNotFound() {
    auto response = std::make_shared<http::response<http::string_body>>(http::status::not_found, 11);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->set("X-Content-Type-Options", "nosniff");
    response->body() = "404 page not found\n";
    Send(std::move(response));
  }

  void Send(std::shared_ptr<http::response<http::string_body>> response) {
    response->keep_alive(false);
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](boost::system::error_code, std::size_t) { self->Close(); });
  }

  Impl& impl_;
  std::shared_ptr<Tracker> tracker_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  std::unique_ptr<base::Timer> page_timer_;
  std::array<char, 1> probe_{};
  bool reading_ = true;
  bool settled_ = false;
};

void BrowserSignIn::Impl::Accept() {
  acceptor_->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    auto session = std::make_shared<Session>(*this, std::move(socket));
    std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
    sessions_.push_back(session);
    session->Start();
    Accept();
  });
}

void BrowserSignIn::Impl::NotifyWaiting() {
  if (auto waiting = waiting_.lock()) waiting->OutcomeReady();
}

void BrowserSignIn::Impl::Shutdown(std::chrono::nanoseconds limit) {
  if (!thread_.joinable()) return;
  // New connections are refused at once, and connections that have not sent
  // a request yet are closed; running requests get `limit` to finish.
  asio::post(io_, [this] {
    boost::system::error_code ec;
    acceptor_->close(ec);
    for (const auto& weak : sessions_) {
      if (auto session = weak.lock(); session && session->Reading()) session->Close();
    }
    std::lock_guard lock(tracker_->mu);
    tracker_->closed = true;
    tracker_->idle.notify_all();
  });
  {
    std::unique_lock lock(tracker_->mu);
    tracker_->idle.wait_for(lock, limit, [&] { return tracker_->closed && tracker_->live == 0; });
  }
  work_.reset();
  io_.stop();
  thread_.join();
  boost::system::error_code ec;
  acceptor_->close(ec);
}

BrowserSignIn::BrowserSignIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserSignIn::~BrowserSignIn() = default;

const std::string& BrowserSignIn::URL() const { return impl_->url(); }

Result<Tokens> BrowserSignIn::Finish(const Context& ctx) { return impl_->Finish(ctx); }

Result<std::unique_ptr<BrowserSignIn>> NewBrowserSignIn(BrowserSignInOptions options) {
  auto impl = std::make_unique<BrowserSignIn::Impl>(options);
  if (auto ok = impl->Start(); !ok) return Fail(ok.error());
  return std::unique_ptr<BrowserSignIn>(new BrowserSignIn(std::move(impl)));
}

}  // namespace kivo::login
