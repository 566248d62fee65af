// The auth service as the Authority of the user details: refresh and logout
// exchanges on "auth/refresh-token" and "auth/logout".
#pragma once

#include <string>

#include "pkg/domains/manager.h"
#include "pkg/httpclient/client.h"
#include "pkg/login/user_details.h"

namespace kivo::login {

class AuthService final : public Authority {
 public:
  // REQUIRES: `client` outlives the service.
  AuthService(const domains::Manager& domains, const httpclient::Client& client);

  Result<Tokens> Refresh(const Context& ctx, const std::string& refresh_token) override;
  Result<void> Revoke(const Context& ctx, const std::string& refresh_token) override;

 private:
  httpclient::Request Post(const std::string& url, const Context& ctx, const std::string& refresh_token) const;

  const std::string refresh_url_;
  const std::string logout_url_;
  const httpclient::Client& client_;
};

}  // namespace kivo::login
