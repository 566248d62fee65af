// Browser sign-in: OAuth 2 authorisation code with PKCE (S256) against the
// auth service. The program opens PagePath() in the system browser, a page
// that forwards to URL() (a command line is readable by every user); the auth
// service redirects the browser to a loopback server on 127.0.0.1 (random
// port, path "/callback"), whose code Finish exchanges for tokens. The state
// sent is checked on the callback; the verifier, the code and the tokens go
// nowhere but to the auth service, and no log line or error text holds them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domains/manager.h"
#include "pkg/httpclient/client.h"
#include "pkg/login/tokens.h"

namespace kivo::login {

inline constexpr Sentinel kSignInCancelled{"sign-in cancelled"};

// The auth service (or the browser's redirect) refused the sign-in with an
// OAuth error code; its text is "sign-in refused: <code>".
struct SignInRefusedError {
  std::string Code;
};
Error MakeSignInRefused(std::string code);

// The sentence to show the user for a sign-in error.
std::string SignInErrorMessage(const Error& err);

struct BrowserSignInOptions {
  // domains::New() when null.
  const domains::Manager* domains = nullptr;
  // The token request's client; ShortClient() when null.
  const httpclient::Client* client = nullptr;
  // Times the callback page's wait for the exchange; RealClock() when null.
  base::Clock* clock = nullptr;
  std::chrono::nanoseconds page_wait = std::chrono::seconds(30);
  std::chrono::nanoseconds header_limit = std::chrono::seconds(10);
  std::chrono::nanoseconds shutdown_limit = std::chrono::seconds(5);
  // Where the forwarding page is written: a folder of this user's alone.
  std::filesystem::path page_folder;
};

class BrowserSignIn {
 public:
  ~BrowserSignIn();
  BrowserSignIn(const BrowserSignIn&) = delete;
  BrowserSignIn& operator=(const BrowserSignIn&) = delete;

  // The authorisation address to open in the browser.
  const std::string& URL() const;

  // The file to open in the browser: a page that forwards to URL(), written
  // in options.page_folder at the first call and removed once Finish returns.
  Result<std::string> PagePath();

  // Waits for the browser's callback, then exchanges its code. Returns when
  // the sign-in is done, refused or failed, or with kSignInCancelled when
  // `ctx` ends first. Shuts the callback server down before it returns.
  // REQUIRES: called once.
  Result<Tokens> Finish(const Context& ctx);

 private:
  friend Result<std::unique_ptr<BrowserSignIn>> NewBrowserSignIn(BrowserSignInOptions options);
  class Impl;
  explicit BrowserSignIn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Makes the verifier and state, opens the listener, builds URL() and starts
// the callback server. Fails only when the secure random source fails or the
// listener can't be opened; nothing is left running then.
Result<std::unique_ptr<BrowserSignIn>> NewBrowserSignIn(BrowserSignInOptions options = {});

}  // namespace kivo::login
