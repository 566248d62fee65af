/*
 * Trades a refresh token for new tokens, or sends it to the logout address, with one JSON POST
 * each. Refresh and Revoke both build their request with Post and send it through the shared
 * client; no state is kept between calls, and a failure goes back to the caller as an error, with
 * no retry here.
 */
#include "pkg/login/auth_service.h"

#include <nlohmann/json.hpp>

#include "pkg/base/json.h"

namespace kivo::login {
namespace {

constexpr std::size_t kMaxAnswer = 1 << 20;

}  // namespace

// Both addresses are built once here, so `domains` is not needed after construction.
AuthService::AuthService(const domains::Manager& domains, const httpclient::Client& client)
    : refresh_url_(domains.Auth("auth/refresh-token")), logout_url_(domains.Auth("auth/logout")), client_(client) {}

httpclient::Request AuthService::Post(const std::string& url, const Context& ctx,
                                      const std::string& refresh_token) const {
  httpclient::Request request;
  request.method = "POST";
  request.url = url;
  request.ctx = ctx;
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("User-Agent", "Kivo Desktop");
  request.body = base::DumpJson(nlohmann::json{{"refreshToken", refresh_token}});
  return request;
}

Result<Tokens> AuthService::Refresh(const Context& ctx, const std::string& refresh_token) {
  auto answer = client_.Do(Post(refresh_url_, ctx, refresh_token), kMaxAnswer);
  if (!answer) return Fail(answer.error());
  // A 400 gets its own sentinel, so that a caller can tell it from other failures: a 503 becomes
  // "the refresh returned status 503".
  if (answer->status == 400) return Fail(kSignInEnded);
  if (answer->status != 200) return Fail(Errorf("the refresh returned status {}", answer->status));
  auto tokens = DecodeTokens(answer->body);
  if (!tokens) return Fail(Wrap(tokens.error(), "reading the refresh"));
  if (tokens->IdToken.empty()) return Fail("the refresh has no access token");
  return tokens;
}

Result<void> AuthService::Revoke(const Context& ctx, const std::string& refresh_token) {
  auto answer = client_.Do(Post(logout_url_, ctx, refresh_token), 0);
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) return Fail(Errorf("the logout returned status {}", answer->status));
  return {};
}

}  // namespace kivo::login
