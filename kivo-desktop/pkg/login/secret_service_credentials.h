// The saved sign-in in the desktop's Secret Service (GNOME Keyring, KWallet)
// through libsecret: two secrets in the default collection, told apart by
// their "target" attribute. A locked or missing default collection, or no
// Secret Service at all, is an error of its own, never "nothing saved".
#pragma once

#include <string>

#include "pkg/login/credentials.h"

namespace kivo::login {

class SecretServiceCredentials final : public Credentials {
 public:
  // `name` holds the refresh token, `account_name` the account record.
  explicit SecretServiceCredentials(std::string name = "refreshToken", std::string account_name = "kivoDesktopAccount");

  Result<void> Delete() override;
  Result<SavedSignIn> Load() override;
  Result<void> Save(const SavedSignIn& saved) override;

 private:
  std::string name_;
  std::string account_name_;
};

}  // namespace kivo::login
