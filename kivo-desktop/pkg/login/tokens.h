// The token answer of the auth service, and the claims of its ID token.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace kivo::login {

// Every field is a JSON string in the answer; an absent one is empty.
struct Tokens {
  std::string LocalId;       // "localId"
  std::string Email;         // "email"
  std::string DisplayName;   // "displayName"
  std::string PhotoUrl;      // "photoUrl"
  std::string IdToken;       // "idToken", a JWT sent to the services unchanged
  std::string RefreshToken;  // "refreshToken"
  std::string ExpiresIn;     // "expiresIn", seconds as decimal text

  bool operator==(const Tokens&) const = default;
};

// Reads a token answer. A field of another type than string (or null) fails
// it. Error texts never quote the answer, which holds tokens.
Result<Tokens> DecodeTokens(std::string_view json);

// The claims of a JWT, decoded without checking its signature. Error texts
// never quote the token.
Result<nlohmann::json> DecodeJwtClaims(std::string_view token);

}  // namespace kivo::login
