/*
 * Holds the user's tokens in memory, keeps the saved copy in step, and refreshes the ID token
 * through the Authority when it nears its expiry. LoadUserDetails restores a saved sign-in;
 * afterwards Token and Refresh share TokenLocked, while SignIn and SignOut replace or clear the
 * state. `refreshing_` lets one refresh run at a time and is taken before `mu_`, which guards the
 * state. `mu_` is held while credentials are saved or deleted, but not during calls to the
 * Authority, and sign-out listeners run with neither lock held.
 */
#include "pkg/login/user_details.h"

#include <charconv>
#include <cmath>

#include "pkg/base/json.h"
#include "pkg/login/auth_service.h"
#include "pkg/login/secret_service_credentials.h"

namespace kivo::login {

namespace {

using namespace std::chrono_literals;

// An ID token with 61 s left is still handed out; one with 60 s left is refreshed first.
constexpr auto kRefreshMargin = 60s;
// Bounds how long the refresh at start-up may hold up LoadUserDetails.
constexpr auto kRestoreLimit = 30s;
// The provider the token issuer names for accounts of the Google identity service.
constexpr std::string_view kGoogleProvider = "google.com";

base::Attrs ErrorAttr(const Error& err) { return {{"error", err.message()}}; }

}  // namespace

UserDetails::UserDetails(std::shared_ptr<Authority> authority, std::shared_ptr<Credentials> credentials,
                         std::shared_ptr<base::Logger> logger, base::Clock& clock, std::string issuer)
    : authority_(std::move(authority)),
      credentials_(std::move(credentials)),
      logger_(std::move(logger)),
      clock_(clock),
      issuer_(std::move(issuer)) {}

// Fills in defaults for options left out, then tries to restore the saved sign-in with one
// refresh. It returns an object in every case: signed in with fresh tokens, signed in from the
// saved details, or signed out.
std::shared_ptr<UserDetails> LoadUserDetails(UserDetailsOptions options) {
  std::optional<domains::Manager> built_in;
  if (options.domains == nullptr) options.domains = &built_in.emplace(domains::New());
  if (options.client == nullptr) options.client = &httpclient::ShortClient();
  if (!options.credentials) options.credentials = std::make_shared<SecretServiceCredentials>();
  if (!options.logger) options.logger = base::NullLogger();
  if (!options.authority) options.authority = std::make_shared<AuthService>(*options.domains, *options.client);
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::RealClock();

  std::shared_ptr<UserDetails> user(
      new UserDetails(options.authority, options.credentials, options.logger, clock, options.domains->Auth("")));
  base::Logger& log = *user->logger_;
  auto saved = user->credentials_->Load();
  if (!saved) {
    // Having nothing saved is the normal first start and isn't logged; other read errors are, and
    // both leave the user signed out.
    if (!Is(saved.error(), kNoSavedSignIn)) log.Warn("Could not read the saved sign-in", ErrorAttr(saved.error()));
    return user;
  }

  auto [ctx, cancel] = WithTimeout(Context(), clock, kRestoreLimit);
  auto answer = user->authority_->Refresh(ctx, saved->RefreshToken);
  cancel();

  std::optional<Error> save_error;
  std::optional<Error> delete_error;
  std::string_view note;
  base::Level note_level = base::Level::kWarn;
  {
    // The notes and errors gathered under the lock are logged after it is released.
    std::lock_guard lock(user->mu_);
    user->saved_ = *saved;
    if (!answer && Is(answer.error(), kSignInEnded)) {
      note = "The saved sign-in has ended";
      note_level = base::Level::kInfo;
      user->ended_ = true;
      user->saved_ = {};
      if (auto deleted = user->credentials_->Delete(); !deleted) delete_error = deleted.error();
    } else if (!answer && saved->UserID.empty()) {
      // Without a user ID `tokens_` stays empty, so the user counts as signed out. The saved
      // sign-in isn't deleted, so the next start can try it again.
      note = "Could not refresh the saved sign-in, which doesn't say whose it is: signed out until the app restarts";
    } else if (!answer) {
      note = "Could not refresh the saved sign-in: signed in from it, and refreshing it when it's next needed";
      // The empty ID token goes with an `expires_` at the epoch, so the first Token call sees it
      // as expired and refreshes.
      user->tokens_ = Tokens{.LocalId = saved->UserID,
                             .Email = "",
                             .DisplayName = saved->DisplayName,
                             .PhotoUrl = saved->PhotoURL,
                             .IdToken = "",
                             .RefreshToken = saved->RefreshToken,
                             .ExpiresIn = ""};
      user->expires_ = {};
    } else {
      // Set first because ApplyRefreshLocked falls back on the current refresh token when the
      // answer brings none.
      user->tokens_.RefreshToken = saved->RefreshToken;
      save_error = user->ApplyRefreshLocked(*answer);
    }
  }
  if (!note.empty()) log.Log(note_level, note);
  user->LogSaveError(save_error);
  user->LogDeleteError(delete_error);
  return user;
}

// Callers arriving during a refresh wait on `refreshing_` and then find the new token, so they
// don't refresh again. Listeners are called after the lock is released, so one that calls Token
// doesn't deadlock.
Result<std::string> UserDetails::Token(const Context& ctx) {
  SignOutResult signed_out;
  Result<std::string> token;
  {
    std::lock_guard refresh_lock(refreshing_);
    token = TokenLocked(ctx, false, signed_out);
  }
  for (const auto& listener : signed_out.listeners) listener(SignOutReason::kSignInEnded);
  return token;
}

// Unlike Token, asks the Authority even if the current ID token has time left.
Result<void> UserDetails::Refresh(const Context& ctx) {
  SignOutResult signed_out;
  Result<std::string> token;
  {
    std::lock_guard refresh_lock(refreshing_);
    token = TokenLocked(ctx, true, signed_out);
  }
  for (const auto& listener : signed_out.listeners) listener(SignOutReason::kSignInEnded);
  if (!token) return Fail(token.error());
  return {};
}

// Needs `refreshing_` held and `mu_` free. It copies the state, refreshes without `mu_`, then
// applies the answer if the refresh token is still the one it sent. When the sign-in has ended it
// fills `signed_out`, and the caller must call those listeners once it has released `refreshing_`.
Result<std::string> UserDetails::TokenLocked(const Context& ctx, bool force, SignOutResult& signed_out) {
  for (;;) {
    Tokens copy;
    base::WallTime expires;
    {
      std::lock_guard lock(mu_);
      copy = tokens_;
      expires = expires_;
    }
    if (copy.RefreshToken.empty()) return Fail(kNotSignedIn);
    if (!force && expires - clock_.WallNow() > kRefreshMargin) return copy.IdToken;

    auto answer = authority_->Refresh(ctx, copy.RefreshToken);

    std::unique_lock lock(mu_);
    if (tokens_.RefreshToken != copy.RefreshToken) {
      // Someone signed in or out meanwhile: this answer belongs to neither.
      force = false;
      // The next round judges the new state: after a sign-out it ends with kNotSignedIn, after a
      // sign-in it returns the new ID token if that has enough time left.
      continue;
    }
    if (!answer) {
      // Other failures, such as a timeout, leave the tokens alone, so the user stays signed in and
      // a later call can try again.
      if (!Is(answer.error(), kSignInEnded)) return Fail(answer.error());
      signed_out = SignOutLocked(SignOutReason::kSignInEnded);
      lock.unlock();
      LogDeleteError(signed_out.delete_error);
      logger_->Info("Signed out: the sign-in has ended");
      return Fail(kSignInEnded);
    }
    std::optional<Error> save_error = ApplyRefreshLocked(*answer);
    std::string id_token = tokens_.IdToken;
    lock.unlock();
    // A failed save is logged but doesn't fail the call, as the new ID token is usable from
    // memory.
    LogSaveError(save_error);
    return id_token;
  }
}

// Needs `mu_` held. The old refresh token is set aside before the tokens are overwritten, and put
// back if the answer has none; without that the user would count as signed out.
std::optional<Error> UserDetails::ApplyRefreshLocked(const Tokens& answer) {
  std::string kept = tokens_.RefreshToken;
  tokens_ = answer;
  if (tokens_.RefreshToken.empty()) tokens_.RefreshToken = std::move(kept);
  expires_ = ExpiryOf(tokens_);
  return SaveLocked();
}

// Needs `mu_` held. Writes just when the refresh token or account details differ from what was
// last saved. `saved_` changes after a successful write, so a failed one is tried again at the
// next refresh.
std::optional<Error> UserDetails::SaveLocked() {
  SavedSignIn next{tokens_.RefreshToken, tokens_.LocalId, tokens_.DisplayName, tokens_.PhotoUrl};
  if (next == saved_) return std::nullopt;
  if (auto saved = credentials_->Save(next); !saved) return saved.error();
  saved_ = std::move(next);
  return std::nullopt;
}

// Needs `mu_` held. Clears the state even if the saved copy can't be deleted, and returns that
// error with a copy of the listeners, for the caller to use after unlocking.
UserDetails::SignOutResult UserDetails::SignOutLocked(SignOutReason reason) {
  tokens_ = {};
  expires_ = {};
  ended_ = reason == SignOutReason::kSignInEnded;
  saved_ = {};
  SignOutResult result;
  if (auto deleted = credentials_->Delete(); !deleted) result.delete_error = deleted.error();
  result.listeners = on_sign_out_;
  return result;
}

// An error means the sign-in couldn't be saved; the user is signed in for this run all the same. A
// refresh under way sees the changed refresh token and drops its answer.
Result<void> UserDetails::SignIn(const Tokens& tokens) {
  std::lock_guard lock(mu_);
  tokens_ = tokens;
  expires_ = ExpiryOf(tokens_);
  ended_ = false;
  if (auto err = SaveLocked()) return Fail(*err);
  return {};
}

Result<void> UserDetails::SignOut(const Context& ctx) {
  std::string refresh_token;
  SignOutResult signed_out;
  {
    std::lock_guard lock(mu_);
    if (tokens_.RefreshToken.empty()) return {};
    // Copied before SignOutLocked clears it, since Revoke below still needs it.
    refresh_token = tokens_.RefreshToken;
    signed_out = SignOutLocked(SignOutReason::kSignedOut);
  }
  LogDeleteError(signed_out.delete_error);
  // Listeners hear of the sign-out before the auth service is asked, so a slow or failing Revoke
  // doesn't delay them.
  for (const auto& listener : signed_out.listeners) listener(SignOutReason::kSignedOut);
  if (auto revoked = authority_->Revoke(ctx, refresh_token); !revoked) {
    logger_->Warn("Could not end the session on the auth service", ErrorAttr(revoked.error()));
  }
  // A failed deletion is returned because the sign-in may still be in the store; a failed Revoke
  // is only logged.
  if (signed_out.delete_error) return Fail(*signed_out.delete_error);
  return {};
}

void UserDetails::OnSignOut(SignOutListener listener) {
  std::lock_guard lock(mu_);
  on_sign_out_.push_back(std::move(listener));
}

bool UserDetails::SignedIn() const {
  std::lock_guard lock(mu_);
  return !tokens_.RefreshToken.empty();
}

std::string UserDetails::UserID() const {
  std::lock_guard lock(mu_);
  return tokens_.LocalId;
}

std::pair<std::string, std::string> UserDetails::Profile() const {
  std::lock_guard lock(mu_);
  return {tokens_.DisplayName, tokens_.PhotoUrl};
}

// False just while signed in with a refresh token that isn't the one last saved, as after a failed
// save.
bool UserDetails::SignInKept() const {
  std::lock_guard lock(mu_);
  return tokens_.RefreshToken.empty() || saved_.RefreshToken == tokens_.RefreshToken;
}

bool UserDetails::SignInEnded() const {
  std::lock_guard lock(mu_);
  return ended_;
}

// A token from our own issuer counts as verified at once. Otherwise the sign-in provider decides:
// "password" needs a true `email_verified` claim, Google accounts count as verified, and any other
// provider is an error.
Result<bool> UserDetails::IsEmailVerified() const {
  std::string id_token;
  {
    std::lock_guard lock(mu_);
    if (tokens_.RefreshToken.empty()) return Fail(kNotSignedIn);
    id_token = tokens_.IdToken;
  }
  // Restored without a refresh: the next refresh will tell.
  if (id_token.empty()) return true;
  auto claims = DecodeJwtClaims(id_token);
  if (!claims) return Fail(claims.error());
  if (auto iss = claims->find("iss"); iss != claims->end() && iss->is_string() && *iss == issuer_) return true;
  auto firebase = claims->find("firebase");
  if (firebase == claims->end() || !firebase->is_object()) return Fail("the token has no firebase claim");
  std::string provider;
  if (auto p = firebase->find("sign_in_provider"); p != firebase->end() && p->is_string()) provider = *p;
  if (provider == "password") {
    auto verified = claims->find("email_verified");
    // A missing claim, or one that isn't a boolean, counts as not verified.
    return verified != claims->end() && verified->is_boolean() && verified->get<bool>();
  }
  if (provider == kGoogleProvider) return true;
  return Fail(Error("unknown sign-in provider " + base::Quote(provider)));
}

// The function holds a bare `this`, so it must not be called after this object is gone; the same
// goes for UserIDFunc.
std::function<bool()> UserDetails::SignedInFunc() const {
  return [this] { return SignedIn(); };
}

std::function<std::string()> UserDetails::UserIDFunc() const {
  return [this] { return UserID(); };
}

// Prefers the token's own `exp`, an absolute time, and falls back on ExpiresIn, counted from now:
// "3600" gives an hour from now. If neither is usable it returns the epoch, which makes the next
// Token call refresh.
base::WallTime UserDetails::ExpiryOf(const Tokens& tokens) const {
  if (auto claims = DecodeJwtClaims(tokens.IdToken); claims) {
    if (auto exp = claims->find("exp"); exp != claims->end() && exp->is_number()) {
      double seconds = exp->get<double>();
      if (std::isfinite(seconds) && seconds >= 0 && seconds < 1e11) {
        return base::WallTime{} +
               std::chrono::duration_cast<base::WallTime::duration>(std::chrono::duration<double>(seconds));
      }
    }
  }
  std::int64_t seconds = 0;
  const std::string& text = tokens.ExpiresIn;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be a number: "3600s" stops the parser before the end and is refused.
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && std::abs(seconds) < 100'000'000'000) {
    return clock_.WallNow() + std::chrono::seconds(seconds);
  }
  return {};
}

void UserDetails::LogSaveError(const std::optional<Error>& err) {
  if (err) logger_->Error("Could not save the sign-in", ErrorAttr(*err));
}

void UserDetails::LogDeleteError(const std::optional<Error>& err) {
  if (err) logger_->Error("Could not delete the saved sign-in", ErrorAttr(*err));
}

}  // namespace kivo::login
