// UserDetails with the real auth-service client against the loopback stand-in.
#include "pkg/login/user_details.h"

#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "fake-services/fake_services.h"
#include "fake-services/testing/fake_services_test.h"
#include "pkg/base/encoding.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/bounded_wait.h"
#include "pkg/login/auth_service.h"

namespace kivo::login {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using fake::Service;

std::string Jwt(const nlohmann::json& claims) { return fake::MakeJwt(claims); }

// The exp claim counts whole seconds since the Unix epoch. The cast drops the fraction, so a clock
// at 1000.7 s plus one hour gives 4600.
std::int64_t UnixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Reply Held(Reply reply) {
  reply.hold_headers = true;
  return reply;
}

class UserDetailsTest : public fake::testing::FakeServicesTest {
 protected:
  fake::Options ServicesOptions() override {
    clock_.SetWallTime(std::chrono::system_clock::now());
    fake::Options options;
    options.now = [this] { return clock_.WallNow(); };
    return options;
  }

  void SetUp() override {
    FakeServicesTest::SetUp();
    // A fatal failure in the base SetUp() only returns from that function, so it has to be checked
    // here before its results are used.
    if (HasFatalFailure()) return;
    client_.emplace(TrustingTransport(), 30s);
  }

  // Each call builds a new UserDetails over the same credentials, logger and clock, so a second
  // call in one test acts like the next start of the app. No authority is given, so the default
  // one is built on the domains and client set here.
  std::shared_ptr<UserDetails> Load() {
    UserDetailsOptions options;
    options.domains = &*domains_;
    options.client = &*client_;
    options.credentials = credentials_;
    options.logger = logger_;
    options.clock = &clock_;
    return LoadUserDetails(options);
  }

  // A user signed in from a refresh token the stand-in knows.
  std::shared_ptr<UserDetails> SignedIn() {
    // The photo URL is saved empty so that a test can see the refresh fill it in. Loading spends
    // one refresh, so in tests that start here the first refresh of their own is request number 2.
    EXPECT_TRUE(credentials_->Save({services_->IssueRefreshToken(), "user-1", "Test Driver", ""}));
    auto user = Load();
    EXPECT_TRUE(user->SignedIn());
    return user;
  }

  std::size_t Refreshes() const { return services_->Requests(Service::kAuth, "auth/refresh-token").size(); }

  // The token answer the stand-in would give, with these claims for the ID token.
  Reply TokenReply(const nlohmann::json& claims, std::string refresh_token, std::string expires_in = "3600") {
    nlohmann::json body = {{"localId", "user-1"}, {"email", "driver@example.test"}, {"displayName", "Test Driver"},
                           {"photoUrl", ""},      {"idToken", Jwt(claims)},         {"expiresIn", expires_in}};
    // An empty argument leaves the field out of the answer altogether instead of sending an empty
    // string; the user details must then go on with the refresh token they have.
    if (!refresh_token.empty()) body["refreshToken"] = refresh_token;
    return Reply::Json(200, body);
  }

  void ExpectNoSecretsLogged() {
    std::string text = logger_->AllText();
    for (const auto& token : services_->IssuedIdTokens()) EXPECT_EQ(text.find(token), std::string::npos);
    if (auto stored = credentials_->Stored()) {
      EXPECT_EQ(text.find(stored->RefreshToken), std::string::npos);
    }
  }

  base::FakeClock clock_;
  std::optional<httpclient::Client> client_;
  std::shared_ptr<MemoryCredentials> credentials_ = std::make_shared<MemoryCredentials>();
  std::shared_ptr<base::CapturingLogger> logger_ = std::make_shared<base::CapturingLogger>();
};

TEST_F(UserDetailsTest, RestoresTheSavedSignInWithOneRefresh) {
  auto user = SignedIn();
  EXPECT_EQ(Refreshes(), 1u);
  EXPECT_EQ(user->UserID(), "user-1");
  EXPECT_EQ(user->Profile(), std::make_pair(std::string("Test Driver"), std::string("https://example.test/photo.png")));
  // The record was saved with an empty photo URL, so finding one here shows that the refresh's
  // answer was both applied and written back.
  EXPECT_EQ(credentials_->Stored()->PhotoURL, "https://example.test/photo.png");
  auto token = user->Token(Context());
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, services_->IssuedIdTokens().back());
  // The token is fresh, so Token() answered from memory and the count stays at the one refresh
  // made by loading.
  EXPECT_EQ(Refreshes(), 1u);
  auto sent = services_->Requests(Service::kAuth, "auth/refresh-token").at(0);
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("User-Agent"), "Kivo Desktop");
  // Comparing the parsed body means that it must hold this one field and nothing else.
  EXPECT_EQ(base::ParseJson(sent.body), (nlohmann::json{{"refreshToken", credentials_->Stored()->RefreshToken}}));
  ExpectNoSecretsLogged();
}

TEST_F(UserDetailsTest, RefreshesWhenSixtySecondsOrLessRemain) {
  auto user = SignedIn();
  std::string first = *user->Token(Context());
  // The token lasts 3600 s. Moving on 3539 s leaves 61 s, which is still enough; one more second
  // leaves exactly 60 s, and that must already refresh.
  clock_.SetWallTime(clock_.WallNow() + 3600s - 61s);
  EXPECT_EQ(*user->Token(Context()), first);
  EXPECT_EQ(Refreshes(), 1u);
  clock_.SetWallTime(clock_.WallNow() + 1s);
  auto second = user->Token(Context());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, first);
  EXPECT_EQ(Refreshes(), 2u);
}

TEST_F(UserDetailsTest, ConcurrentStaleTokensCauseOneRefresh) {
  auto user = SignedIn();
  // Two hours is past the end of the one-hour token, so the callers all start out with a stale
  // one.
  clock_.SetWallTime(clock_.WallNow() + 2h);
  services_->Script(Service::kAuth, "auth/refresh-token",
                    Held(TokenReply({{"exp", UnixSeconds(clock_.WallNow() + 1h)}}, "")));
  constexpr int kCallers = 8;
  std::latch started(kCallers);
  std::vector<std::future<Result<std::string>>> tokens;
  for (int i = 0; i < kCallers; ++i) {
    tokens.push_back(std::async(std::launch::async, [&] {
      started.count_down();
      return user->Token(Context());
    }));
  }
  // std::latch has no timed wait, so this polls for up to 30 s. The latch shows that the threads
  // run, not that they have reached Token(); a late caller finds the refreshed token and must
  // still return the same one.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !started.try_wait() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(started.try_wait()) << "the callers never started";
  // Request 1 came from loading, so the second is the held one. Releasing only after it has
  // arrived gives the other callers time to pile up behind it.
  ASSERT_TRUE(services_->WaitForRequests(Service::kAuth, "auth/refresh-token", 2));
  services_->Release();
  std::string want;
  for (auto& t : tokens) {
    auto token = t.get();
    ASSERT_TRUE(token.has_value()) << token.error().message();
    // The first token becomes the yardstick for the others, as the test doesn't know its text
    // beforehand.
    if (want.empty()) want = *token;
    EXPECT_EQ(*token, want);
  }
  EXPECT_EQ(Refreshes(), 2u);
}

TEST_F(UserDetailsTest, SignOutDuringARefreshDropsItsAnswer) {
  auto user = SignedIn();
  std::vector<SignOutReason> reasons;
  user->OnSignOut([&](SignOutReason r) { reasons.push_back(r); });
  // The held answer carries a new refresh token, so applying it after the sign-out would show up
  // as a signed-in user or a stored record.
  services_->Script(Service::kAuth, "auth/refresh-token",
                    Held(TokenReply({{"exp", UnixSeconds(clock_.WallNow() + 1h)}}, "new-refresh")));
  auto refreshing = std::async(std::launch::async, [&] { return user->Refresh(Context()); });
  // The request must be on its way before the sign-out; otherwise the refresh could find nobody
  // signed in and send nothing, and the late answer would go untested.
  ASSERT_TRUE(services_->WaitForRequests(Service::kAuth, "auth/refresh-token", 2));
  // Read now, because signing out deletes the stored record.
  std::string old_refresh = credentials_->Stored()->RefreshToken;
  // Release() comes only later, so SignOut() has to finish while the refresh is still waiting for
  // its answer. It would stall here if it needed the refresh lock.
  ASSERT_TRUE(user->SignOut(Context()).has_value());
  EXPECT_EQ(reasons, std::vector{SignOutReason::kSignedOut});
  EXPECT_TRUE(services_->IsRevoked(old_refresh));
  services_->Release();
  auto result = base::testing::GetWithin(refreshing, "the refresh");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), kNotSignedIn));
  EXPECT_FALSE(user->SignedIn());
  EXPECT_FALSE(credentials_->Stored().has_value());
}

TEST_F(UserDetailsTest, ARefusedRefreshEndsTheSignInAndCallsListenersWithoutLocks) {
  auto user = SignedIn();
  // The flag records what SignedIn() says inside the listener. It must be false: the state is
  // cleared before listeners hear of the sign-out.
  std::vector<std::pair<SignOutReason, bool>> calls;
  user->OnSignOut([&](SignOutReason r) {
    // A listener may call back in: no lock is held.
    calls.emplace_back(r, user->SignedIn());
    EXPECT_TRUE(Is(user->Token(Context()).error(), kNotSignedIn));
  });
  // The next refresh is now refused in the way that ends a sign-in, unlike the bare status codes
  // in the test after this one.
  services_->RevokeAllRefreshTokens();
  auto token = user->Refresh(Context());
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(Is(token.error(), kSignInEnded));
  // Both checks match one error, so a caller that only tests for kNotSignedIn also catches an
  // ended sign-in.
  EXPECT_TRUE(Is(token.error(), kNotSignedIn));
  EXPECT_EQ(token.error().message(), "not signed in: the sign-in has ended");
  EXPECT_EQ(calls, (std::vector{std::make_pair(SignOutReason::kSignInEnded, false)}));
  EXPECT_TRUE(user->SignInEnded());
  EXPECT_FALSE(credentials_->Stored().has_value());
  EXPECT_TRUE(logger_->Has("Signed out: the sign-in has ended"));
  ExpectNoSecretsLogged();
}

TEST_F(UserDetailsTest, OtherRefreshFailuresKeepTheTokens) {
  auto user = SignedIn();
  // Even a 401 or 403 leaves the user signed in here: the status alone doesn't mean that the
  // service has ended the sign-in.
  for (int status : {401, 403, 500}) {
    services_->Script(Service::kAuth, "auth/refresh-token", Reply::Json(status, {{"error", "x"}}));
    auto r = user->Refresh(Context());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("the refresh returned status {}", status));
    EXPECT_TRUE(user->SignedIn());
    EXPECT_FALSE(user->SignInEnded());
  }
  // A 200 is not enough either. An answer without an ID token, or one that isn't JSON, is an error
  // as well.
  services_->Script(Service::kAuth, "auth/refresh-token", Reply::Json(200, {{"refreshToken", "x"}}));
  EXPECT_EQ(user->Refresh(Context()).error().message(), "the refresh has no access token");
  services_->Script(Service::kAuth, "auth/refresh-token", Reply::Status(200, "{not json"));
  // Only the start is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(user->Refresh(Context()).error().message().starts_with("reading the refresh: "));
}

TEST_F(UserDetailsTest, AnAnswerWithoutARefreshTokenKeepsTheOldOneAndWritesNothing) {
  auto user = SignedIn();
  // Taken after loading, whose refresh already wrote the photo URL, so only the writes of this
  // test count.
  int saves = credentials_->Saves();
  std::string refresh = credentials_->Stored()->RefreshToken;
  services_->Script(Service::kAuth, "auth/refresh-token",
                    TokenReply({{"exp", UnixSeconds(clock_.WallNow() + 1h)}}, ""));
  // The stand-in's photo differs from the scripted answer's, so one write happens
  // for the profile; a second identical answer writes nothing.
  ASSERT_TRUE(user->Refresh(Context()).has_value());
  services_->Script(Service::kAuth, "auth/refresh-token",
                    TokenReply({{"exp", UnixSeconds(clock_.WallNow() + 1h)}}, ""));
  ASSERT_TRUE(user->Refresh(Context()).has_value());
  EXPECT_EQ(credentials_->Saves(), saves + 1);
  EXPECT_EQ(credentials_->Stored()->RefreshToken, refresh);
  ASSERT_TRUE(user->Refresh(Context()).has_value());
  EXPECT_FALSE(services_->IsRevoked(refresh));
}

TEST_F(UserDetailsTest, ExpiryComesFromTheExpClaimThenExpiresIn) {
  auto user = SignedIn();
  struct Case {
    nlohmann::json claims;
    std::string expires_in;
    std::chrono::seconds later;
    bool refreshes;
  };
  // In the first case exp gives an hour while expiresIn says 10 s, and no refresh after 100 s
  // shows that exp wins. Without exp, 600 s less 539 s leaves 61 s and the token is kept; less 540
  // s leaves 60 s and it is refreshed. With neither value readable the token counts as due at
  // once.
  for (const Case& c : {
           Case{{{"exp", UnixSeconds(clock_.WallNow() + 1h)}}, "10", 100s, false},
           Case{{{"sub", "no exp"}}, "600", 539s, false},
           Case{{{"sub", "no exp"}}, "600", 540s, true},
           Case{{{"exp", "soon"}}, "later", 0s, true},
       }) {
    base::WallTime start = clock_.WallNow();
    services_->Script(Service::kAuth, "auth/refresh-token", TokenReply(c.claims, "", c.expires_in));
    ASSERT_TRUE(user->Refresh(Context()).has_value());
    // Counted after the forced refresh, so a rise can only come from the Token() call below.
    std::size_t before = Refreshes();
    clock_.SetWallTime(start + c.later);
    ASSERT_TRUE(user->Token(Context()).has_value());
    EXPECT_EQ(Refreshes() > before, c.refreshes) << base::DumpJson(c.claims) << " " << c.expires_in;
  }
}

TEST_F(UserDetailsTest, RestoreOutcomes) {
  // Nothing saved, quietly.
  EXPECT_FALSE(Load()->SignedIn());
  // Having no record is an ordinary first start and logs nothing. This has to come first, as the
  // logger gathers the records of the later loads too.
  EXPECT_TRUE(logger_->Records().empty());

  // The store fails.
  credentials_->FailWith(Error("keyring is locked"));
  EXPECT_FALSE(Load()->SignedIn());
  EXPECT_TRUE(logger_->Has("Could not read the saved sign-in"));
  // The failure stays in force until cleared, and the steps below need a working store.
  credentials_->FailWith(std::nullopt);

  // The auth service ended the saved sign-in.
  EXPECT_TRUE(credentials_->Save({"unknown-token", "user-1", "", ""}));
  auto ended = Load();
  EXPECT_FALSE(ended->SignedIn());
  EXPECT_TRUE(ended->SignInEnded());
  EXPECT_FALSE(credentials_->Stored().has_value());
  EXPECT_TRUE(logger_->Has("The saved sign-in has ended"));

  // Unreachable, with a user id: signed in without an ID token, refreshing later.
  std::string refresh = services_->IssueRefreshToken();
  EXPECT_TRUE(credentials_->Save({refresh, "user-1", "Name", "photo"}));
  services_->Script(Service::kAuth, "auth/refresh-token", Reply::Status(503));
  auto tolerated = Load();
  EXPECT_TRUE(tolerated->SignedIn());
  EXPECT_EQ(tolerated->UserID(), "user-1");
  // There is no ID token to read claims from yet, and the answer is still true; value_or(false)
  // makes an error fail the check.
  EXPECT_EQ(tolerated->IsEmailVerified().value_or(false), true);
  std::size_t before = Refreshes();
  ASSERT_TRUE(tolerated->Token(Context()).has_value());
  EXPECT_EQ(Refreshes(), before + 1);

  // Unreachable, and the record doesn't say whose it is: signed out, kept.
  EXPECT_TRUE(credentials_->Save({refresh, "", "", ""}));
  services_->Script(Service::kAuth, "auth/refresh-token", Reply::Status(503));
  EXPECT_FALSE(Load()->SignedIn());
  // The record stays, so a later start can try the same refresh token again.
  EXPECT_TRUE(credentials_->Stored().has_value());
  ExpectNoSecretsLogged();
}

TEST_F(UserDetailsTest, SignInAndSignOut) {
  auto user = Load();
  int calls = 0;
  user->OnSignOut([&](SignOutReason) { ++calls; });
  // With nobody signed in, signing out succeeds, calls no listener and sends no request.
  EXPECT_TRUE(user->SignOut(Context()).has_value());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(services_->Requests().empty());
  EXPECT_TRUE(Is(user->Token(Context()).error(), kNotSignedIn));
  EXPECT_TRUE(Is(user->IsEmailVerified().error(), kNotSignedIn));

  Tokens tokens{"user-2", "e", "Name", "", Jwt({{"exp", UnixSeconds(clock_.WallNow() + 1h)}}), "refresh-2", "3600"};
  // The store now fails for the save and, further down, for the deletion. SignIn() reports the
  // error but the user is signed in all the same.
  credentials_->FailWith(Error("no keyring"));
  auto signed_in = user->SignIn(tokens);
  ASSERT_FALSE(signed_in.has_value());
  EXPECT_TRUE(user->SignedIn());
  EXPECT_FALSE(user->SignInKept());
  EXPECT_EQ(*user->Token(Context()), tokens.IdToken);

  auto out = user->SignOut(Context());
  // The deletion's error is returned, yet the rest of the sign-out still happens: the listener is
  // called, the state is cleared and the logout request goes out.
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "no keyring");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(user->SignedIn());
  EXPECT_TRUE(logger_->Has("Could not delete the saved sign-in"));
  EXPECT_EQ(services_->Requests(Service::kAuth, "auth/logout").size(), 1u);

  credentials_->FailWith(std::nullopt);
  ASSERT_TRUE(user->SignIn(tokens).has_value());
  EXPECT_TRUE(user->SignInKept());
  EXPECT_EQ(credentials_->Stored(), (SavedSignIn{"refresh-2", "user-2", "Name", ""}));
  // A failed revocation is only logged; the result is that of the deletion, which works this time.
  services_->Script(Service::kAuth, "auth/logout", Reply::Status(500));
  EXPECT_TRUE(user->SignOut(Context()).has_value());
  EXPECT_TRUE(logger_->Has("Could not end the session on the auth service"));
  // Searched for by name, because the record is already deleted and ExpectNoSecretsLogged() would
  // no longer know this token.
  EXPECT_EQ(logger_->AllText().find("refresh-2"), std::string::npos);
}

TEST_F(UserDetailsTest, EmailVerifiedFromTheClaims) {
  auto user = Load();
  std::string issuer = services_->Url(Service::kAuth);
  struct Case {
    nlohmann::json claims;
    // Without a value, IsEmailVerified() must fail with exactly the text in `error`.
    std::optional<bool> want;
    std::string error;
  };
  for (const Case& c : {
           // The auth service's own issuer counts as verified even with email_verified false. For
           // the password provider the claim decides, and "yes" is no boolean, so it counts as
           // false. google.com needs no claim. An unknown provider is quoted in the error with its
           // newline escaped.
           Case{{{"iss", issuer}, {"email_verified", false}}, true, ""},
           Case{{{"firebase", {{"sign_in_provider", "password"}}}, {"email_verified", false}}, false, ""},
           Case{{{"firebase", {{"sign_in_provider", "password"}}}, {"email_verified", true}}, true, ""},
           Case{{{"firebase", {{"sign_in_provider", "password"}}}, {"email_verified", "yes"}}, false, ""},
           Case{{{"firebase", {{"sign_in_provider", "google.com"}}}}, true, ""},
           Case{{{"firebase", {{"sign_in_provider", "phone\n"}}}},
                std::nullopt,
                R"(unknown sign-in provider "phone\n")"},
           Case{{{"iss", "https://elsewhere.test"}}, std::nullopt, "the token has no firebase claim"},
       }) {
    // Signing in over a signed-in user replaces the tokens, so the cases need no sign-out in
    // between.
    ASSERT_TRUE(user->SignIn(Tokens{"u", "", "", "", Jwt(c.claims), "r", "3600"}).has_value());
    auto verified = user->IsEmailVerified();
    if (c.want) {
      ASSERT_TRUE(verified.has_value()) << base::DumpJson(c.claims) << verified.error().message();
      EXPECT_EQ(*verified, *c.want) << base::DumpJson(c.claims);
    } else {
      ASSERT_FALSE(verified.has_value()) << base::DumpJson(c.claims);
      EXPECT_EQ(verified.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace kivo::login
