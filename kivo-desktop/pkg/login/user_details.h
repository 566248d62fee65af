// UserDetails: the one record of who is signed in. It hands out a valid ID
// token, refreshing it at the auth service when 60 s or less of it remain,
// saves the sign-in whenever it changes and tells its listeners when the user
// is signed out. Safe for concurrent use; no token ever reaches a log line.
//
// Locks: `refreshing_` (one refresh at a time) is always taken before `mu_`;
// `mu_` is held for memory work and credential writes only, never across a
// network call; listeners run with no lock held, on the task that signed out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/domains/manager.h"
#include "pkg/httpclient/client.h"
#include "pkg/login/credentials.h"
#include "pkg/login/tokens.h"

namespace kivo::login {

inline constexpr Sentinel kNotSignedIn{"not signed in"};
// "not signed in: the sign-in has ended"; its chain holds kNotSignedIn.
inline constexpr Sentinel kSignInEnded{"not signed in: the sign-in has ended", &kNotSignedIn};

enum class SignOutReason : int {
  kSignedOut = 0,    // the user signed out
  kSignInEnded = 1,  // the auth service refused to refresh the sign-in
};

using SignOutListener = std::function<void(SignOutReason)>;

// Refreshes and ends sessions at the auth service.
class Authority {
 public:
  virtual ~Authority() = default;
  // kSignInEnded when the service says the sign-in is over.
  virtual Result<Tokens> Refresh(const Context& ctx, const std::string& refresh_token) = 0;
  virtual Result<void> Revoke(const Context& ctx, const std::string& refresh_token) = 0;
};

struct UserDetailsOptions {
  // domains::New() when null. The auth base URL is also the ID tokens' issuer.
  const domains::Manager* domains = nullptr;
  // ShortClient() when null; used by the default authority.
  const httpclient::Client* client = nullptr;
  // SecretServiceCredentials when null.
  std::shared_ptr<Credentials> credentials;
  // Discards when null.
  std::shared_ptr<base::Logger> logger;
  // The auth service on `domains` and `client` when null.
  std::shared_ptr<Authority> authority;
  // RealClock() when null.
  base::Clock* clock = nullptr;
};

class UserDetails {
 public:
  UserDetails(const UserDetails&) = delete;
  UserDetails& operator=(const UserDetails&) = delete;

  // A token with more than 60 s left, refreshed first when needed.
  Result<std::string> Token(const Context& ctx);
  // Refreshes now.
  Result<void> Refresh(const Context& ctx);
  // Takes the tokens of a browser sign-in; the error is the save's (the
  // tokens are kept in memory either way).
  Result<void> SignIn(const Tokens& tokens);
  // Signs the user out, calls the listeners, then revokes the refresh token.
  // The error is the credential deletion's.
  Result<void> SignOut(const Context& ctx);
  void OnSignOut(SignOutListener listener);

  bool SignedIn() const;
  std::string UserID() const;
  std::pair<std::string, std::string> Profile() const;  // display name, photo URL
  bool SignInEnded() const;
  // Whether the sign-in in use is the one saved for the next start (true
  // while signed out); false after its save failed.
  bool SignInKept() const;
  Result<bool> IsEmailVerified() const;

  std::function<bool()> SignedInFunc() const;
  std::function<std::string()> UserIDFunc() const;

 private:
  friend std::shared_ptr<UserDetails> LoadUserDetails(UserDetailsOptions options);
  struct SignOutResult {
    std::vector<SignOutListener> listeners;
    std::optional<Error> delete_error;
  };

  UserDetails(std::shared_ptr<Authority> authority, std::shared_ptr<Credentials> credentials,
              std::shared_ptr<base::Logger> logger, base::Clock& clock, std::string issuer);

  Result<std::string> TokenLocked(const Context& ctx, bool force, SignOutResult& signed_out) KIVO_REQUIRES(refreshing_);
  // Return the failed save's error, if any.
  std::optional<Error> ApplyRefreshLocked(const Tokens& answer) KIVO_REQUIRES(mu_);
  std::optional<Error> SaveLocked() KIVO_REQUIRES(mu_);
  SignOutResult SignOutLocked(SignOutReason reason) KIVO_REQUIRES(mu_);
  base::WallTime ExpiryOf(const Tokens& tokens) const;
  void LogSaveError(const std::optional<Error>& err);
  void LogDeleteError(const std::optional<Error>& err);

  // Constant after construction.
  const std::shared_ptr<Authority> authority_;
  const std::shared_ptr<Credentials> credentials_;
  const std::shared_ptr<base::Logger> logger_;
  base::Clock& clock_;
  const std::string issuer_;

  base::Mutex refreshing_;

  mutable base::Mutex mu_;
  Tokens tokens_ KIVO_GUARDED_BY(mu_);
  base::WallTime expires_ KIVO_GUARDED_BY(mu_){};
  SavedSignIn saved_ KIVO_GUARDED_BY(mu_);
  bool ended_ KIVO_GUARDED_BY(mu_) = false;
  std::vector<SignOutListener> on_sign_out_ KIVO_GUARDED_BY(mu_);
};

// Builds the user details and restores the saved sign-in with one refresh
// (30 s limit). Never fails: a sign-in that can't be restored leaves nobody
// signed in, and says why in the log.
std::shared_ptr<UserDetails> LoadUserDetails(UserDetailsOptions options = {});

}  // namespace kivo::login
