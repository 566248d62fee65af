/*
 * Turns the auth service's JSON answer into Tokens and extracts the claims from a JWT. Both
 * functions check the shape step by step and stop at the first mismatch, with errors that describe
 * the problem rather than the input.
 */
#include "pkg/login/tokens.h"

#include <array>
#include <utility>

#include "pkg/base/encoding.h"
#include "pkg/base/json.h"

namespace kivo::login {
Result<Tokens> DecodeTokens(std::string_view json) {
  auto value = base::ParseJson(json);
  if (!value) return Fail(Wrap(value.error(), "decoding the token answer"));
  if (!value->is_object()) return Fail("decoding the token answer: not a JSON object");
  Tokens tokens;
  // Maps each key to the member it fills; keys of the answer that aren't listed here are ignored.
  const std::array<std::pair<const char*, std::string*>, 7> fields = {{
      {"localId", &tokens.LocalId},
      {"email", &tokens.Email},
      {"displayName", &tokens.DisplayName},
      {"photoUrl", &tokens.PhotoUrl},
      {"idToken", &tokens.IdToken},
      {"refreshToken", &tokens.RefreshToken},
      {"expiresIn", &tokens.ExpiresIn},
  }};
  for (const auto& [key, out] : fields) {
    auto it = value->find(key);
    if (it == value->end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Errorf("decoding the token answer: {:?} is not a string", key));
    *out = it->get<std::string>();
  }
  return tokens;
}

Result<nlohmann::json> DecodeJwtClaims(std::string_view token) {
  std::size_t first = token.find('.');
  // With no first dot the search stops here, as `npos + 1` would wrap to 0.
  std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  // Exactly two dots are required, so "a.b" and "a.b.c.d" are both refused.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Fail("the ID token is not a JWT");
  }
  // For "a.bc.d" the dots are at 1 and 4, so this takes two characters from 2: "bc".
  auto payload = base::Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return Fail("the ID token's claims are not base64url");
  auto claims = base::ParseJson(*payload);
  if (!claims) return Fail(Wrap(claims.error(), "the ID token's claims"));
  if (!claims->is_object()) return Fail("the ID token's claims are not a JSON object");
  return claims;
}

}  // namespace kivo::login
