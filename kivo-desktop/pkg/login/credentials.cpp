/*
 * Converts a saved sign-in to and from its account record, and keeps one in memory behind a lock.
 * The record carries a hash of the refresh token, so one left from another token is recognised and
 * ignored when applied.
 */
#include "pkg/login/credentials.h"

#include <nlohmann/json.hpp>

#include "pkg/base/encoding.h"
#include "pkg/base/hash.h"
#include "pkg/base/json.h"

namespace kivo::login {

namespace {

std::string TokenHash(std::string_view refresh_token) {
  auto digest = base::Sha256(refresh_token);
  return base::HexEncode(std::span<const std::uint8_t>(digest));
}

}  // namespace

std::string EncodeAccountRecord(const SavedSignIn& saved) {
  nlohmann::ordered_json record;
  record["tokenHash"] = TokenHash(saved.RefreshToken);
  record["userId"] = saved.UserID;
  if (!saved.DisplayName.empty()) record["displayName"] = saved.DisplayName;
  if (!saved.PhotoURL.empty()) record["photoUrl"] = saved.PhotoURL;
  return base::DumpJson(record);
}

void ApplyAccountRecord(std::string_view record, SavedSignIn& saved) {
  auto value = base::ParseJson(record);
  if (!value || !value->is_object()) return;
  // An absent or null key reads as "", so a record without "displayName" clears the old name. A
  // value of another type gives nullopt, which rejects the record.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = value->find(key);
    if (it == value->end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto hash = text("tokenHash");
  auto user = text("userId");
  auto name = text("displayName");
  auto photo = text("photoUrl");
  // All four values are checked before any is written, so `saved` is never half updated. A missing
  // hash reads as "" and can't equal the 64 hex digits of a real one.
  if (!hash || !user || !name || !photo || *hash != TokenHash(saved.RefreshToken)) return;
  saved.UserID = *user;
  saved.DisplayName = *name;
  saved.PhotoURL = *photo;
}

Result<void> MemoryCredentials::Delete() {
  std::lock_guard lock(mu_);
  if (failure_) return Fail(*failure_);
  stored_.reset();
  return {};
}

Result<SavedSignIn> MemoryCredentials::Load() {
  std::lock_guard lock(mu_);
  if (failure_) return Fail(*failure_);
  if (!stored_) return Fail(kNoSavedSignIn);
  return *stored_;
}

Result<void> MemoryCredentials::Save(const SavedSignIn& saved) {
  std::lock_guard lock(mu_);
  // A set failure returns first, so a failed save neither replaces the stored sign-in nor raises
  // the count.
  if (failure_) return Fail(*failure_);
  stored_ = saved;
  ++saves_;
  return {};
}

void MemoryCredentials::FailWith(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  failure_ = std::move(err);
}

std::optional<SavedSignIn> MemoryCredentials::Stored() const {
  std::lock_guard lock(mu_);
  return stored_;
}

int MemoryCredentials::Saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

}  // namespace kivo::login
