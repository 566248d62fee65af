/*
 * Keeps the saved sign-in as two secrets, the refresh token and an account record, in the default
 * collection of the Secret Service. Load, Save and Delete go through the helpers Read, Write and
 * Remove, and each of these first calls DefaultCollection, so an unreachable service or a missing
 * or locked keyring comes back as an error. The token decides whether a sign-in exists; the record
 * only adds account details to it.
 */
#include "pkg/login/secret_service_credentials.h"

#include <memory>
#include <optional>

#include <libsecret/secret.h>

#include "build_config.h"

namespace kivo::login {
namespace {

const SecretSchema& Schema() {
  // Static and set up before the schema, which keeps a bare pointer into this string.
  static const std::string name = std::string(build::kAppId) + ".Credential";
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = name.c_str();
    s.flags = SECRET_SCHEMA_NONE;
    // The remaining entries stay zeroed from `s{}`, and a null name ends the list for libsecret.
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

template <class T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};

// Takes ownership of `raw` and frees it once the message is copied; a null `raw` reads as "unknown
// error".
Error FromGError(std::string_view what, GError* raw) {
  ErrorPtr err(raw);
  return Errorf("{}: {}", what, err ? err->message : "unknown error");
}

// The default collection, unlocked; an error says why it can't be used.
Result<std::unique_ptr<SecretCollection, Unref<SecretCollection>>> DefaultCollection() {
  GError* err = nullptr;
  std::unique_ptr<SecretService, Unref<SecretService>> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err));
  if (!service) return Fail(FromGError("the Secret Service can't be reached", err));
  std::unique_ptr<SecretCollection, Unref<SecretCollection>> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err));
  // A null collection alone doesn't mean failure: with no error set, the service simply has no
  // default collection, which gets its own message below.
  if (err != nullptr) return Fail(FromGError("the keyring can't be opened", err));
  if (!collection) return Fail("no keyring to keep the sign-in in (the Secret Service has no default collection)");
  if (secret_collection_get_locked(collection.get())) return Fail("the keyring is locked");
  return collection;
}

// The secret stored for `target`, or nothing.
Result<std::optional<std::string>> Read(const std::string& target) {
  auto collection = DefaultCollection();
  if (!collection) return Fail(collection.error());
  GHashTable* attributes = secret_attributes_build(&Schema(), "target", target.c_str(), nullptr);
  GError* err = nullptr;
  // Without SECRET_SEARCH_ALL the search returns at most one item, and LOAD_SECRETS fetches its
  // secret along with it.
  GList* items = secret_collection_search_sync(collection->get(), &Schema(), attributes, SECRET_SEARCH_LOAD_SECRETS,
                                               nullptr, &err);
  g_hash_table_unref(attributes);
  if (err != nullptr) return Fail(FromGError("reading " + target, err));
  std::optional<std::string> secret;
  if (items != nullptr) {
    if (SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(items->data))) {
      gsize size = 0;
      const gchar* bytes = secret_value_get(value, &size);
      // Copied by length, so the result doesn't depend on a terminating zero.
      secret.emplace(bytes, size);
      secret_value_unref(value);
    }
  }
  g_list_free_full(items, g_object_unref);
  return secret;
}

Result<void> Write(const std::string& target, const std::string& secret) {
  if (auto collection = DefaultCollection(); !collection) return Fail(collection.error());
  std::string label = std::string(build::kAppName) + ": " + target;
  GError* err = nullptr;
  // An item that already has the same target is replaced, so saving again doesn't pile up secrets.
  gboolean ok = secret_password_store_sync(&Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                           &err, "target", target.c_str(), nullptr);
  if (!ok) return Fail(FromGError("writing " + target, err));
  return {};
}

Result<void> Remove(const std::string& target) {
  if (auto collection = DefaultCollection(); !collection) return Fail(collection.error());
  GError* err = nullptr;
  // The return value is also false when nothing matched, so `err` alone tells a failure; removing
  // an absent secret succeeds.
  secret_password_clear_sync(&Schema(), nullptr, &err, "target", target.c_str(), nullptr);
  if (err != nullptr) return Fail(FromGError("deleting " + target, err));
  return {};
}

}  // namespace

SecretServiceCredentials::SecretServiceCredentials(std::string name, std::string account_name)
    : name_(std::move(name)), account_name_(std::move(account_name)) {}

Result<SavedSignIn> SecretServiceCredentials::Load() {
  auto token = Read(name_);
  if (!token) return Fail(token.error());
  if (!*token) return Fail(kNoSavedSignIn);
  SavedSignIn saved;
  saved.RefreshToken = std::move(**token);
  // An account record that is missing or can't be read doesn't fail the load: the token is enough,
  // and the account fields then stay empty.
  if (auto record = Read(account_name_); record && *record) ApplyAccountRecord(**record, saved);
  return saved;
}

Result<void> SecretServiceCredentials::Save(const SavedSignIn& saved) {
  // The token goes first, and if that fails the record is left as it was.
  if (auto ok = Write(name_, saved.RefreshToken); !ok) return ok;
  return Write(account_name_, EncodeAccountRecord(saved));
}

// Tries both removals even if the first fails, so one stuck secret doesn't keep the other; two
// failures are joined into one message.
Result<void> SecretServiceCredentials::Delete() {
  auto first = Remove(name_);
  auto second = Remove(account_name_);
  if (first && second) return {};
  if (!first && !second) return Fail(Errorf("{}; {}", first.error().message(), second.error().message()));
  return Fail(first ? second.error() : first.error());
}

}  // namespace kivo::login
