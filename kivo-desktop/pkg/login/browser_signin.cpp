/*
 * Signs a user in through the system browser: NewBrowserSignIn makes the secrets, starts a
 * loopback server and builds the authorisation address, then Finish waits for the redirect and
 * trades its code for tokens. HandleCallback passes the code to Finish through callbacks_ and
 * parks the browser's request in waiting_; Finish passes the outcome back through exchanged_, and
 * Settle writes it as the page. The exchange, the page timer and an abandoned request compete to
 * settle that page, and mu_ lets one of them win. Finish shuts the server down before it returns,
 * so one object serves one sign-in.
 */
#include "pkg/login/browser_signin.h"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <nlohmann/json.hpp>

#include "pkg/base/encoding.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "pkg/base/queue.h"
#include "pkg/base/random.h"
#include "pkg/base/waiter.h"
#include "pkg/localserver/server.h"
#include "pkg/login/callback_page.h"
#include "pkg/login/page_file.h"

namespace kivo::login {

namespace {

constexpr std::string_view kClientId = "kivo-desktop";
constexpr std::string_view kVerifierAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~";
// 128 is the longest verifier PKCE allows.
constexpr std::size_t kVerifierLength = 128;
constexpr std::size_t kMaxTokenAnswer = 1 << 20;
constexpr std::string_view kCloseTab = "You can close this tab and go back to Kivo Desktop.";
constexpr std::string_view kNotSignedInTitle = "You're not signed in";

// A draw from the secure random source without modulo bias.
Result<std::string> MakeVerifier() {
  // The alphabet has 66 characters, so the limit is 256 - 58 = 198, three full rounds of it. Byte
  // 197 maps to index 65, '~'; bytes 198 to 255 are thrown away, because they would make the first
  // 58 characters likelier than the last 8.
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

// CRYPTO_memcmp takes the same time wherever the contents differ, so timing doesn't tell how much
// of a guess was right. It reads one length from both sides, hence the size check first.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Callback {
  std::string code;
  std::optional<Error> err;
};

}  // namespace

// The message copies `code` before the detail takes it by move, so the two steps can't be swapped.
Error MakeSignInRefused(std::string code) {
  std::string message = "sign-in refused: " + code;
  return Error::WithDetail(std::move(message), SignInRefusedError{std::move(code)});
}

std::string SignInErrorMessage(const Error& err) {
  if (const auto* refused = As<SignInRefusedError>(err)) {
    if (refused->Code == "access_denied") return "Sign-in was cancelled in the browser.";
    if (refused->Code == "temporarily_unavailable") {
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

  // The server's handlers use mu_ and waiting_, which are declared after server_ and would be
  // destroyed before it, so the server is stopped first. The timer is moved out under the lock but
  // destroyed after it is released, since its callback, Settle, takes mu_ too.
  ~Impl() {
    if (server_) server_->Stop();
    std::unique_ptr<base::Timer> timer;
    {
      std::lock_guard lock(mu_);
      timer = std::move(page_timer_);
    }
  }

  Result<void> Start() {
    std::optional<domains::Manager> built_in;
    const domains::Manager& domains =
        options_.domains != nullptr ? *options_.domains : built_in.emplace(domains::New());
    auto verifier = MakeVerifier();
    if (!verifier) return Fail(Wrap(verifier.error(), "making the sign-in verifier"));
    auto state = MakeState();
    if (!state) return Fail(Wrap(state.error(), "making the sign-in state"));
    // Set before the server starts, because HandleCallback compares against state_ from the first
    // request on.
    verifier_ = std::move(*verifier);
    state_ = std::move(*state);

    localserver::Router router;
    router.Handle("", "/callback", [this](localserver::Request request, localserver::Responder responder) {
      HandleCallback(request, std::move(responder));
    });
    localserver::Options server_options;
    server_options.header_timeout = options_.header_limit;
    auto server = localserver::Server::Start(std::move(router), server_options);
    if (!server) return Fail(Wrap(server.error(), "opening the sign-in listener"));
    server_ = std::move(*server);
    // The port is known only once the server listens, so the redirect address, and url_ which
    // holds it, come after the start.
    redirect_uri_ = fmt::format("http://{}/callback", server_->Address());

    token_url_ = domains.Auth("auth/oauth/token");
    auto digest = base::Sha256(verifier_);
    url_ = domains.Auth("auth/oauth/authorize") + "?" +
           httpclient::FormEncode({{"client_id", std::string(kClientId)},
                                   {"code_challenge", base::Base64UrlEncode(std::span<const std::uint8_t>(digest))},
                                   {"code_challenge_method", "S256"},
                                   {"redirect_uri", redirect_uri_},
                                   {"response_type", "code"},
                                   {"state", state_}});
    return {};
  }

  const std::string& Url() const { return url_; }

  Result<std::string> PagePath() {
    std::lock_guard lock(mu_);
    if (finished_) return Fail("the sign-in is over");
    // Later calls return the path of the page already written.
    if (!page_) {
      if (options_.page_folder.empty()) return Fail("no folder for the sign-in page");
      auto page = PageFile::Write(options_.page_folder, ForwardingPage(url_));
      if (!page) return Fail(Wrap(page.error(), "writing the sign-in page"));
      page_ = std::move(*page);
    }
    return page_->Path().native();
  }

  Result<Tokens> Finish(const Context& ctx) {
    base::Waiter waiter;
    waiter.Add(callbacks_);
    waiter.Add(ctx.DoneSource());
    // Stands when `ctx` ends the wait: no callback is popped then, and neither branch below
    // replaces it.
    Result<Tokens> result = Fail(kSignInCancelled);
    std::optional<Callback> callback;
    if (waiter.Wait() == 0) callback = callbacks_.TryPop();
    if (callback && callback->err) {
      result = Fail(*callback->err);
    } else if (callback) {
      result = Exchange(ctx, callback->code);
      // A request cut short by `ctx` fails with some transport error; the caller gets the
      // cancellation instead.
      if (!result && ctx.Done()) result = Fail(kSignInCancelled);
      // The outcome is queued before Settle runs, as Settle pops it to choose the page. An empty
      // optional means success.
      exchanged_.TryPush(result ? std::nullopt : std::optional<Error>(result.error()));
      Settle(Outcome::kExchanged);
    }
    // New connections are refused at once; running requests get the limit to finish.
    auto limit = WithTimeout(Context(), base::RealClock(), options_.shutdown_limit);
    // The limit hangs on a fresh Context, so a cancelled `ctx` doesn't cut the shutdown short. mu_
    // is taken only afterwards, since requests still running may need it.
    server_->Shutdown(limit.ctx);
    limit.cancel();
    std::lock_guard lock(mu_);
    finished_ = true;
    page_.reset();
    return result;
  }

 private:
  enum class Outcome { kExchanged, kTimedOut, kAbandoned };

  void HandleCallback(const localserver::Request& request, localserver::Responder responder) {
    // Checked before delivered_ is touched, so a request with a wrong state can't use up the one
    // delivery.
    if (!SameSecret(request.QueryValue("state"), state_)) {
      return WritePage(responder, 400, "This sign-in has expired", "Go back to Kivo Desktop and choose Sign in again.");
    }
    Callback callback;
    if (std::string error = request.QueryValue("error"); !error.empty()) {
      callback.err = MakeSignInRefused(std::move(error));
    } else if (callback.code = request.QueryValue("code"); callback.code.empty()) {
      // A callback with neither an error nor a code is treated as a refusal.
      callback.err = MakeSignInRefused("invalid_request");
    }
    // Only the first callback with the right state goes on; a reloaded tab gets this page and its
    // code is not exchanged again.
    if (delivered_.exchange(true)) return WritePage(responder, 200, "Already done", kCloseTab);
    if (callback.err) {
      // Written before the push, because the push wakes Finish, which goes straight on to shut the
      // server down.
      WritePage(responder, 200, kNotSignedInTitle, SignInErrorMessage(*callback.err));
      callbacks_.TryPush(std::move(callback));
      return;
    }
    // The page waits for the exchange's outcome, the page's time limit, or
    // the browser giving up on the request, whichever comes first.
    {
      // The responder is parked before the callback is queued, so Finish's Settle finds it however
      // fast the exchange is. A timer that fires at once blocks on mu_ until both fields are set.
      std::lock_guard lock(mu_);
      waiting_ = responder;
      page_timer_ = clock_.AfterFunc(options_.page_wait, [this] { Settle(Outcome::kTimedOut); });
    }
    responder.OnAbandon([this] { Settle(Outcome::kAbandoned); });
    callbacks_.TryPush(std::move(callback));
  }

  // Ends the parked request once: the first caller takes the responder out of waiting_ and later
  // ones return. The page is written after the lock is released. A timeout or an abandoned request
  // settles only the page; the exchange in Finish carries on.
  void Settle(Outcome outcome) {
    std::optional<localserver::Responder> responder;
    {
      std::lock_guard lock(mu_);
      if (settled_ || !waiting_) return;
      settled_ = true;
      responder.swap(waiting_);
    }
    switch (outcome) {
      case Outcome::kAbandoned:
        return responder->Close();
      case Outcome::kTimedOut:
        return WritePage(*responder, 200, "Nearly there", "Go back to Kivo Desktop to finish signing in.");
      case Outcome::kExchanged: {
        // Two layers: an empty outer optional means no outcome was queued, an empty inner one
        // means the exchange succeeded, and a filled inner one holds its error.
        std::optional<std::optional<Error>> result = exchanged_.TryPop();
        if (!result) return WritePage(*responder, 200, "Nearly there", "Go back to Kivo Desktop to finish signing in.");
        if (*result) return WritePage(*responder, 200, kNotSignedInTitle, SignInErrorMessage(**result));
        return WritePage(*responder, 200, "You're signed in", kCloseTab);
      }
    }
  }

  static void WritePage(localserver::Responder& responder, int status, std::string_view title,
                        std::string_view message) {
    localserver::Response response;
    response.status = status;
    // The callback's address carries the code and state, so the page is not stored, sends no
    // referrer and loads nothing; only inline styles are allowed.
    response.headers = {
        {"Content-Type", "text/html; charset=utf-8"},
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'"},
        {"Referrer-Policy", "no-referrer"}};
    response.body = CallbackPage(title, message);
    responder.Send(std::move(response));
  }

  // Sends the verifier whose SHA-256 digest went out in url_, along with the same redirect_uri_,
  // so the auth service can match the code to the request that began the sign-in.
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
      if (tokens->IdToken.empty() || tokens->RefreshToken.empty()) return Fail("token response has no tokens");
      return tokens;
    }
    // An OAuth error in the body becomes a refusal, so SignInErrorMessage can choose a sentence:
    // {"error":"temporarily_unavailable"} gives the "try again later" one. A body that isn't such
    // an object leaves just the status, as in "token request returned status 502".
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
  // One place is enough: delivered_ lets a single callback through, and Finish, called once,
  // queues a single outcome.
  base::Queue<Callback> callbacks_{1};
  base::Queue<std::optional<Error>> exchanged_{1};
  std::unique_ptr<localserver::Server> server_;

  base::Mutex mu_;
  // The page of the request that delivered the code, until it is written.
  std::optional<localserver::Responder> waiting_ KIVO_GUARDED_BY(mu_);
  bool settled_ KIVO_GUARDED_BY(mu_) = false;
  std::unique_ptr<base::Timer> page_timer_ KIVO_GUARDED_BY(mu_);
  // The forwarding page, until Finish returns.
  std::unique_ptr<PageFile> page_ KIVO_GUARDED_BY(mu_);
  // Set at the end of Finish; from then on PagePath fails instead of writing a page that nothing
  // would remove.
  bool finished_ KIVO_GUARDED_BY(mu_) = false;
};

BrowserSignIn::BrowserSignIn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserSignIn::~BrowserSignIn() = default;

// Needs no lock: url_ is written only in Start, before the caller gets the object.
const std::string& BrowserSignIn::URL() const { return impl_->Url(); }

Result<std::string> BrowserSignIn::PagePath() { return impl_->PagePath(); }

Result<Tokens> BrowserSignIn::Finish(const Context& ctx) { return impl_->Finish(ctx); }

Result<std::unique_ptr<BrowserSignIn>> NewBrowserSignIn(BrowserSignInOptions options) {
  auto impl = std::make_unique<BrowserSignIn::Impl>(options);
  // When Start fails no server has been stored, so destroying `impl` has nothing to stop.
  if (auto ok = impl->Start(); !ok) return Fail(ok.error());
  return std::unique_ptr<BrowserSignIn>(new BrowserSignIn(std::move(impl)));
}

}  // namespace kivo::login
