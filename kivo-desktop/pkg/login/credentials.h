// Where the sign-in is kept between runs. Tokens are kept only in memory and
// in the platform's credential store, never in a plain file.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/mutex.h"

namespace kivo::login {

inline constexpr Sentinel kNoSavedSignIn{"no saved sign-in"};

// What stays saved between runs.
struct SavedSignIn {
  std::string RefreshToken;
  std::string UserID;
  std::string DisplayName;
  std::string PhotoURL;

  bool operator==(const SavedSignIn&) const = default;
};

// The store of the saved sign-in. Implementations are safe for concurrent use.
class Credentials {
 public:
  virtual ~Credentials() = default;
  // Removes the saved sign-in; nothing saved counts as removed.
  virtual Result<void> Delete() = 0;
  // kNoSavedSignIn when nothing is saved.
  virtual Result<SavedSignIn> Load() = 0;
  virtual Result<void> Save(const SavedSignIn& saved) = 0;
};

// The account record kept beside the refresh token: compact JSON of
// "tokenHash" (SHA-256 of the refresh token, lower-case hex), "userId", and
// "displayName" and "photoUrl" when not empty.
std::string EncodeAccountRecord(const SavedSignIn& saved);
// Fills the user fields of `saved` from `record` when the record belongs to
// saved.RefreshToken; otherwise leaves them as they are.
void ApplyAccountRecord(std::string_view record, SavedSignIn& saved);

// Keeps the sign-in in memory only, for tests and runs without a store.
class MemoryCredentials final : public Credentials {
 public:
  Result<void> Delete() override;
  Result<SavedSignIn> Load() override;
  Result<void> Save(const SavedSignIn& saved) override;

  // Makes the next calls fail with `err` until cleared.
  void FailWith(std::optional<Error> err);
  std::optional<SavedSignIn> Stored() const;
  int Saves() const;

 private:
  mutable base::Mutex mu_;
  std::optional<SavedSignIn> stored_ KIVO_GUARDED_BY(mu_);
  std::optional<Error> failure_ KIVO_GUARDED_BY(mu_);
  int saves_ KIVO_GUARDED_BY(mu_) = 0;
};

}  // namespace kivo::login
