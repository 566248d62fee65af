// The Secret Service store against a real gnome-keyring-daemon; run through
// keyring_test.sh, which gives it a private D-Bus session and keyring.
#include "pkg/login/secret_service_credentials.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/base/json.h"

namespace kivo::login {
namespace {

// Runs a shell command and returns what it printed (the independent reader).
std::string Shell(const std::string& command) {
  std::string out;
  // `timeout` covers just the command that follows it, so callers with a pipeline wrap it in `sh
  // -c "..."` to bound the whole of it.
  FILE* pipe = ::popen(("timeout 10 " + command).c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Searches the raw bytes of each regular file below `root`, read whole so that a match can't be
// split between two reads.
bool AnyFileHolds(const std::filesystem::path& root, const std::string& needle) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(needle) != std::string::npos) return true;
  }
  return false;
}

// Being set is what counts, whatever the value.
bool NoSecretService() { return std::getenv("KIVO_NO_SECRET_SERVICE") != nullptr; }
// Set by keyring_test.sh, so that a run outside it never touches a real keyring.
bool PrivateKeyring() { return std::getenv("KIVO_TEST_PRIVATE_KEYRING") != nullptr; }

// Skipping in SetUp also keeps the test body from running, so nothing is written to a keyring that
// isn't the private one. The Delete gives each test an empty store, and must itself succeed when
// nothing was saved.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateKeyring()) GTEST_SKIP() << "run through keyring_test.sh";
    ASSERT_TRUE(store_.Delete().has_value());
  }
  SecretServiceCredentials store_;
};

// Checks the round trip through the store, then reads the same secrets with secret-tool, so a
// mistake shared by Save and Load would still show.
TEST_F(SecretServiceTest, SavesLoadsAndDeletes) {
  EXPECT_TRUE(Is(store_.Load().error(), kNoSavedSignIn));
  SavedSignIn saved{"refresh-token-0123456789", "user-7", "Ann O'Neil", "https://example.test/p.png"};
  ASSERT_TRUE(store_.Save(saved).has_value());
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, saved);

  EXPECT_EQ(Shell("secret-tool lookup target refreshToken"), saved.RefreshToken);
  auto record = base::ParseJson(Shell("secret-tool lookup target kivoDesktopAccount")).value();
  // `printf %s` adds no newline to what is hashed, and `cut` keeps the 64 hex digits without the
  // file name. The four backslashes become two in C++ and one in the outer shell, so `tr` is given
  // `\n` and drops the newline.
  std::string hash = Shell("sh -c \"printf %s refresh-token-0123456789 | sha256sum | cut -c1-64 | tr -d '\\\\n'\"");
  // Parsing and dumping again sorts the keys, so this compares the content whatever order it was
  // written in.
  EXPECT_EQ(base::DumpJson(record),
            R"({"displayName":"Ann O'Neil","photoUrl":"https://example.test/p.png","tokenHash":")" + hash +
                R"(","userId":"user-7"})");
  // The raw text pins the stored form as well: the order of the keys and no spaces.
  EXPECT_EQ(Shell("secret-tool lookup target kivoDesktopAccount"),
            R"({"tokenHash":")" + hash +
                R"(","userId":"user-7","displayName":"Ann O'Neil","photoUrl":"https://example.test/p.png"})");

  // Kept in the keyring's encrypted file, never in the clear.
  EXPECT_FALSE(AnyFileHolds(std::getenv("HOME"), saved.RefreshToken));

  ASSERT_TRUE(store_.Delete().has_value());
  // A second Delete finds nothing to remove and must still succeed.
  ASSERT_TRUE(store_.Delete().has_value());
  EXPECT_TRUE(Is(store_.Load().error(), kNoSavedSignIn));
}

// Replaces the token behind the store's back. The record left from Save carries the hash of
// "old-token", so Load must return "new-token" with the user, name and photo all empty.
TEST_F(SecretServiceTest, AnAccountRecordOfAnotherTokenIsIgnored) {
  ASSERT_TRUE(store_.Save({"old-token", "user-7", "Ann", ""}).has_value());
  // The `xdg:schema` value has to equal the name of the store's schema, or its search wouldn't
  // find this secret.
  Shell(
      "sh -c \"printf %s new-token | secret-tool store --label=x xdg:schema kivo-desktop-app.Credential target "
      "refreshToken\"");
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, (SavedSignIn{"new-token", "", "", ""}));
}

// Last: it leaves the keyring locked.
TEST_F(SecretServiceTest, ZLockedKeyringIsAnErrorNotNothingSaved) {
  // Something is really saved before the lock, so an answer of "nothing saved" would be plainly
  // false.
  ASSERT_TRUE(store_.Save({"token", "user", "", ""}).has_value());
  Shell(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default");
  auto loaded = store_.Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_FALSE(Is(loaded.error(), kNoSavedSignIn));
  EXPECT_EQ(loaded.error().message(), "the keyring is locked");
  // Save and Delete must fail too, rather than report a change that a locked keyring didn't take.
  EXPECT_FALSE(store_.Save({"token", "user", "", ""}).has_value());
  EXPECT_FALSE(store_.Delete().has_value());
}

// Stands outside the fixture, whose SetUp needs a working keyring; it runs just where the
// environment says there is no Secret Service.
TEST(SecretServiceUnreachableTest, IsAnErrorNotNothingSaved) {
  if (!NoSecretService()) GTEST_SKIP() << "run without a Secret Service";
  SecretServiceCredentials store;
  auto loaded = store.Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_FALSE(Is(loaded.error(), kNoSavedSignIn));
  EXPECT_TRUE(loaded.error().message().starts_with("the Secret Service can't be reached")) << loaded.error().message();
  EXPECT_FALSE(store.Save({"token", "user", "", ""}).has_value());
}

}  // namespace
}  // namespace kivo::login
