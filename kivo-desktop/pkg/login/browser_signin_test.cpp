// Browser sign-in end to end: the test plays the browser against the loopback
// stand-in auth service and the sign-in's own callback server.
#include "pkg/login/browser_signin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "fake-services/fake_services.h"
#include "fake-services/testing/fake_services_test.h"
#include "pkg/base/encoding.h"
#include "pkg/base/hash.h"
#include "pkg/base/testing/bounded_wait.h"
#include "pkg/login/callback_page.h"

namespace kivo::login {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using fake::Service;

// Fixture in which the test thread is the browser while Finish runs on another thread. Start
// builds a sign-in, Finishing and Finished run and collect its Finish, and Browse with Callback
// supplies the request that Finish is waiting for.
class BrowserSignInTest : public fake::testing::FakeServicesTest {
 protected:
  void SetUp() override {
    FakeServicesTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // client would be built on a half-made fixture.
    if (HasFatalFailure()) return;
    httpclient::Options transport;
    // Plays the browser, which follows the auth service to the loopback callback.
    transport.loopback_http_redirects = true;
    client_.emplace(TrustingTransport(std::move(transport)), 30s);
  }

  void TearDown() override {
    // remove_all treats a folder that isn't there as nothing to do, so cases that never call
    // MakeFolder need no special care.
    std::filesystem::remove_all(folder_);
    FakeServicesTest::TearDown();
  }

  // A null clock is passed on as it is. page_folder is set to folder_ even when no folder exists
  // there yet; only MakeFolder creates it.
  std::unique_ptr<BrowserSignIn> Start(base::Clock* clock = nullptr) {
    BrowserSignInOptions options;
    options.domains = &*domains_;
    options.client = &*client_;
    options.clock = clock;
    options.page_folder = folder_;
    auto sign_in = NewBrowserSignIn(options);
    EXPECT_TRUE(sign_in.has_value()) << sign_in.error().message();
    return std::move(*sign_in);
  }

  // Finish on a thread of its own, under a context that Finished ends when it
  // gives up waiting, so that a sign-in that never ends fails the case.
  std::future<Result<Tokens>> Finishing(BrowserSignIn& sign_in) {
    // The context is copied but the sign-in is held by reference, so it must outlive the future.
    // Cases declare it first: the future is then destroyed earlier, and its destructor waits for
    // the thread.
    return std::async(std::launch::async, [&sign_in, ctx = finishing_.ctx] { return sign_in.Finish(ctx); });
  }
  Result<Tokens> Finished(std::future<Result<Tokens>>& finished) {
    return base::testing::GetWithin(finished, "the sign-in", finishing_.cancel);
  }

  // What the browser shows for `url` (redirects followed).
  httpclient::Response Browse(const std::string& url) {
    httpclient::Request request;
    request.url = url;
    auto page = client_->Do(request);
    EXPECT_TRUE(page.has_value()) << page.error().message();
    // After a failed request the caller gets an empty response, so its page checks fail with a
    // message instead of reading a missing value.
    return page.value_or(httpclient::Response{});
  }

  // Borrows the recorded request's query parser. An absent key gives "", and a URL without '?' is
  // parsed whole, since npos + 1 wraps to 0.
  static std::string Param(const std::string& url, std::string_view key) {
    fake::RecordedRequest r;
    r.query = url.substr(url.find('?') + 1);
    return r.QueryValue(key).value_or("");
  }

  // The callback address the auth service would redirect to, with this query.
  static std::string Callback(const BrowserSignIn& s, std::string_view query) {
    // The query is appended as it stands, so callers must pass it already encoded and without the
    // '?'.
    return Param(s.URL(), "redirect_uri") + "?" + std::string(query);
  }

  static std::string StateQuery(const BrowserSignIn& s) { return "state=" + Param(s.URL(), "state"); }

  // Looks for the escaped form of both texts: "You're signed in" has to appear as "You&#39;re
  // signed in" inside its tag.
  static void ExpectPage(const httpclient::Response& page, int status, std::string_view title,
                         std::string_view message) {
    EXPECT_EQ(page.status, status);
    EXPECT_NE(page.body.find("<h1>" + HtmlEscape(title) + "</h1>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<p>" + HtmlEscape(message) + "</p>"), std::string::npos) << page.body;
  }

  // A private folder of the test's own for the forwarding pages.
  std::filesystem::path MakeFolder() {
    std::filesystem::create_directories(folder_);
    // Replaces whatever mode the umask left with 0700, so neither group nor others have access.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    return folder_;
  }

  std::optional<httpclient::Client> client_;
  // One context for the whole case: once it is cancelled, later calls of Finishing in the same
  // case start out cancelled too.
  ContextWithCancel finishing_ = WithCancel(Context());
  // The process id keeps test processes running side by side out of each other's folder.
  std::filesystem::path folder_ =
      std::filesystem::path(::testing::TempDir()) / ("signin-page-" + std::to_string(::getpid()));
};

// A file that can't be opened reads as an empty string, not as an error.
std::string ReadFile(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Where a forwarding page's refresh sends the browser, as a browser reads it.
std::string RefreshTarget(const std::string& page) {
  // Must match the tag in ForwardingPage character for character; otherwise the target comes back
  // empty.
  constexpr std::string_view kStart = R"(<meta http-equiv="refresh" content="0; url=)";
  std::size_t at = page.find(kStart);
  if (at == std::string::npos) return {};
  at += kStart.size();
  // The address ends at the first raw quote, which works because ForwardingPage writes quotes
  // inside it as references.
  std::string target = page.substr(at, page.find('"', at) - at);
  // Undoes only the ampersand escape, which is what joins query parameters: "a=1&amp;b=2" becomes
  // "a=1&b=2".
  for (std::size_t amp; (amp = target.find("&amp;")) != std::string::npos;) target.replace(amp, 5, "&");
  return target;
}

// Follows one sign-in from the authorize address through the callback page to the token exchange,
// then checks that the two requests belong together.
TEST_F(BrowserSignInTest, SignsInWithPkce) {
  auto sign_in = Start();
  const std::string url = sign_in->URL();
  ASSERT_TRUE(url.starts_with(services_->Url(Service::kAuth) + "/auth/oauth/authorize?client_id=kivo-desktop&"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : fake::ParseForm(url.substr(url.find('?') + 1))) keys.push_back(k);
  // The full list is compared, so a parameter added to the address fails the case just as a
  // dropped one does.
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method", "redirect_uri",
                                            "response_type", "state"}));
  EXPECT_EQ(Param(url, "state").size(), 43u);
  EXPECT_TRUE(Param(url, "redirect_uri").starts_with("http://127.0.0.1:"));

  // Finish waits for the callback that Browse triggers below, so calling it on this thread would
  // block before the browser ever came.
  auto finished = Finishing(*sign_in);
  auto page = Browse(url);
  ExpectPage(page, 200, "You're signed in", "You can close this tab and go back to Kivo Desktop.");
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(page.headers.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  EXPECT_EQ(page.headers.Get("Referrer-Policy"), "no-referrer");
  EXPECT_NE(page.body.find("<title>You&#39;re signed in - Kivo Desktop</title>"), std::string::npos);

  auto tokens = Finished(finished);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
  EXPECT_EQ(tokens->IdToken, services_->IssuedIdTokens().back());
  EXPECT_FALSE(tokens->RefreshToken.empty());

  // at(0) throws when no exchange was made, which fails the case here.
  auto exchange = services_->Requests(Service::kAuth, "auth/oauth/token").at(0);
  EXPECT_EQ(exchange.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(exchange.Header("User-Agent"), "Kivo Desktop");
  keys.clear();
  for (const auto& [k, v] : fake::ParseForm(exchange.body)) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "code", "code_verifier", "grant_type", "redirect_uri"}));
  std::string verifier = exchange.FormValue("code_verifier").value();
  // 128 is the longest verifier PKCE allows, and the set checked next holds the characters it
  // permits.
  EXPECT_EQ(verifier.size(), 128u);
  EXPECT_EQ(verifier.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~"),
            std::string::npos);
  // Recomputes the challenge from the verifier sent in the exchange, proving that the address and
  // the exchange carry the same pair. The verifier itself must not show up in the address the
  // browser sees.
  auto digest = base::Sha256(verifier);
  EXPECT_EQ(Param(url, "code_challenge"), base::Base64UrlEncode(std::span<const std::uint8_t>(digest)));
  EXPECT_EQ(url.find(verifier), std::string::npos);

  // The server is gone once Finish has returned.
  httpclient::Request late;
  // State and code are well formed, so an answering server would give some page. Do fails only
  // because no response comes at all; a 400 or 404 would still count as a value.
  late.url = Callback(*sign_in, StateQuery(*sign_in) + "&code=x");
  EXPECT_FALSE(client_->Do(late).has_value());
}

// Another user can read a command line, so the browser is handed a page of
// this user's alone that forwards to the address: the state and challenge
// are in the page, not its path. Following the page signs in; the page goes
// with the sign-in.
TEST_F(BrowserSignInTest, TheBrowserIsGivenAPrivatePageThatForwardsToTheAddress) {
  MakeFolder();
  auto sign_in = Start();
  auto path = sign_in->PagePath();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), folder_);
  EXPECT_EQ(path->find(Param(sign_in->URL(), "state")), std::string::npos);
  EXPECT_EQ(path->find(Param(sign_in->URL(), "code_challenge")), std::string::npos);
  EXPECT_EQ(sign_in->PagePath().value_or(""), *path) << "one page per sign-in";
  struct stat info {};
  // lstat doesn't follow links, so a symbolic link at this path would fail the regular file check.
  ASSERT_EQ(::lstat(path->c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask keeps the setuid, setgid and sticky bits as well, so the mode has to be exactly 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::getuid());

  std::string page = ReadFile(*path);
  // Reading the target back also checks the escaping: the ampersands written as references must
  // give the same address again.
  EXPECT_EQ(RefreshTarget(page), sign_in->URL());
  EXPECT_NE(page.find("<a href=\"" + HtmlEscape(sign_in->URL()) + "\">"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script"), std::string::npos);

  auto finished = Finishing(*sign_in);
  ExpectPage(Browse(RefreshTarget(page)), 200, "You're signed in",
             "You can close this tab and go back to Kivo Desktop.");
  ASSERT_TRUE(Finished(finished).has_value());
  // The file is already gone when Finish returns, and from then on PagePath fails instead of
  // writing a new one.
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_FALSE(sign_in->PagePath().has_value());
}

// The page is written only where no one else can write, and never where
// there is no folder set.
TEST_F(BrowserSignInTest, ThePageIsWrittenOnlyInAFolderOfThisUsersAlone) {
  // Start names the folder but nothing has created it yet, so PagePath has nowhere to write.
  auto nowhere = Start();
  EXPECT_FALSE(nowhere->PagePath().has_value());
  MakeFolder();
  // Mode 0777 lets others write here, which is the reason for the refusal below.
  std::filesystem::permissions(folder_, std::filesystem::perms::all);
  auto shared = Start();
  auto refused = shared->PagePath();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("is not a folder of this user's alone"), std::string::npos)
      << refused.error().message();
  // The refusal must leave nothing behind, not even an empty or partly written page.
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

TEST_F(BrowserSignInTest, AWrongStateIsRefusedWithoutUsingUpTheSignIn) {
  auto sign_in = Start();
  auto finished = Finishing(*sign_in);
  std::string state = Param(sign_in->URL(), "state");
  std::string wrong = state;
  // Changes one character and keeps the length. An 'A' becomes 'B' and anything else becomes 'A',
  // so the result always differs from the real state.
  wrong[10] = wrong[10] == 'A' ? 'B' : 'A';
  // Three near misses: one character off, no state at all, and the right state with an extra
  // character, which a comparison of the prefix alone would accept.
  for (const std::string& query :
       {"state=" + wrong + "&code=stolen", std::string("code=stolen"), "state=" + state + "x&code=stolen"}) {
    ExpectPage(Browse(Callback(*sign_in, query)), 400, "This sign-in has expired",
               "Go back to Kivo Desktop and choose Sign in again.");
  }
  // The same sign-in still completes, so the three refused callbacks neither ended Finish nor used
  // up the state.
  ExpectPage(Browse(sign_in->URL()), 200, "You're signed in", "You can close this tab and go back to Kivo Desktop.");
  ASSERT_TRUE(Finished(finished).has_value());
}

TEST_F(BrowserSignInTest, RefusalsInTheRedirect) {
  struct Case {
    std::string authorize_error;
    std::string query;
    std::string code;
    std::string sentence;
  };
  // The first two cases get their error from the auth service's own redirect; the last two call
  // the callback directly. An empty code counts as invalid_request, and an error wins over a code
  // sent with it.
  for (const Case& c : {
           Case{"access_denied", "", "access_denied", "Sign-in was cancelled in the browser."},
           Case{"temporarily_unavailable", "", "temporarily_unavailable",
                "Signing in isn't available at the moment. Please try again later."},
           Case{"", "&code=", "invalid_request", "Sign-in didn't finish. Please try again."},
           Case{"", "&error=server_error&code=ignored", "server_error", "Sign-in didn't finish. Please try again."},
       }) {
    services_->SetAuthorizeError(c.authorize_error);
    auto sign_in = Start();
    auto finished = Finishing(*sign_in);
    auto page = c.query.empty() ? Browse(sign_in->URL()) : Browse(Callback(*sign_in, StateQuery(*sign_in) + c.query));
    // A refusal is still served with status 200; the 400 page is kept for a state that doesn't
    // match.
    ExpectPage(page, 200, "You're not signed in", c.sentence);
    auto result = Finished(finished);
    ASSERT_FALSE(result.has_value());
    const auto* refused = As<SignInRefusedError>(result.error());
    ASSERT_NE(refused, nullptr) << result.error().message();
    EXPECT_EQ(refused->Code, c.code);
    EXPECT_EQ(result.error().message(), "sign-in refused: " + c.code);
    EXPECT_EQ(SignInErrorMessage(result.error()), c.sentence);
  }
  // Checked after all four cases: a refused redirect must never lead to a token request, not even
  // the one that also carried a code.
  EXPECT_TRUE(services_->Requests(Service::kAuth, "auth/oauth/token").empty());
}

TEST_F(BrowserSignInTest, TokenEndpointFailures) {
  struct Case {
    Reply reply;
    std::string message;
  };
  // A named error in a 400 is reported by its code. With an empty name, or a body that isn't JSON,
  // the status is reported instead. A 200 still fails when the refresh token is missing or
  // expiresIn is a number.
  for (const Case& c : {
           Case{Reply::Json(400, {{"error", "invalid_scope"}}), "sign-in refused: invalid_scope"},
           Case{Reply::Json(400, {{"error", ""}}), "token request returned status 400"},
           Case{Reply::Status(502, "<html>bad gateway</html>"), "token request returned status 502"},
           Case{Reply::Json(200, {{"idToken", "only-this"}}), "token response has no tokens"},
           Case{Reply::Json(200, {{"idToken", "i"}, {"refreshToken", "r"}, {"expiresIn", 3600}}),
                R"(decoding the token answer: "expiresIn" is not a string)"},
       }) {
    services_->Script(Service::kAuth, "auth/oauth/token", c.reply);
    auto sign_in = Start();
    auto finished = Finishing(*sign_in);
    // The browser shows the same general sentence for each of these failures; the detail is only
    // in the error Finish returns.
    ExpectPage(Browse(Callback(*sign_in, StateQuery(*sign_in) + "&code=the-code")), 200, "You're not signed in",
               "Sign-in didn't finish. Please try again.");
    auto result = Finished(finished);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST_F(BrowserSignInTest, ASecondTabWhileTheFirstWaitsIsAlreadyDone) {
  base::FakeClock clock;
  Reply held = Reply::Json(200, {{"idToken", "id"}, {"refreshToken", "refresh"}, {"expiresIn", "3600"}});
  // The token reply is held back until Release, which keeps the first tab's exchange open for as
  // long as the case needs.
  held.hold_headers = true;
  services_->Script(Service::kAuth, "auth/oauth/token", held);
  auto sign_in = Start(&clock);
  auto finished = Finishing(*sign_in);
  auto first =
      std::async(std::launch::async, [&] { return Browse(Callback(*sign_in, StateQuery(*sign_in) + "&code=a")); });
  // Once the exchange for code "a" has arrived, the tab with code "b" is certain to be the second
  // one.
  ASSERT_TRUE(services_->WaitForRequests(Service::kAuth, "auth/oauth/token", 1));
  ExpectPage(Browse(Callback(*sign_in, StateQuery(*sign_in) + "&code=b")), 200, "Already done",
             "You can close this tab and go back to Kivo Desktop.");
  // Waits for the page's timer to be armed; time advanced before that would not count towards it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(29s);
  // At 29 seconds the first tab is still waiting. One more second reaches the 30 second limit, and
  // it gets its page although the exchange is still open.
  EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1s);
  ExpectPage(base::testing::GetWithin(first, "the first tab", [this] { services_->Release(); }), 200, "Nearly there",
             "Go back to Kivo Desktop to finish signing in.");
  // Only now does the exchange finish, which shows that the page's limit ended the tab's wait and
  // not the sign-in. The tokens come from code "a".
  services_->Release();
  auto tokens = Finished(finished);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
  EXPECT_EQ(tokens->IdToken, "id");
  EXPECT_EQ(services_->Requests(Service::kAuth, "auth/oauth/token").at(0).FormValue("code"), "a");
}

TEST_F(BrowserSignInTest, CancellingEndsTheWaitAndClosesThePort) {
  auto sign_in = Start();
  auto [ctx, cancel] = WithCancel(Context());
  // `ctx = ctx` gives the thread its own copy of the context instead of a reference to the local
  // binding.
  auto finished = std::async(std::launch::async, [&, ctx = ctx] { return sign_in->Finish(ctx); });
  // Still pending after 20 ms, so the result below comes from the cancel and not from an early
  // return.
  EXPECT_EQ(finished.wait_for(20ms), std::future_status::timeout);
  cancel();
  auto result = base::testing::GetWithin(finished, "the cancelled sign-in");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), kSignInCancelled));
  EXPECT_EQ(result.error().message(), "sign-in cancelled");
  httpclient::Request late;
  late.url = Callback(*sign_in, StateQuery(*sign_in) + "&code=x");
  EXPECT_FALSE(client_->Do(late).has_value());
}

TEST_F(BrowserSignInTest, TheTenMinuteLimitEndsItAsCancelled) {
  base::FakeClock clock;
  auto sign_in = Start();
  // The fake clock drives only this context's limit; the sign-in itself is started without a
  // clock.
  auto [ctx, cancel] = WithTimeout(Context(), clock, 10min);
  auto finished = std::async(std::launch::async, [&, ctx = ctx] { return sign_in->Finish(ctx); });
  // At 9 minutes 59 seconds Finish must still be waiting; the last second reaches the limit.
  clock.Advance(10min - 1s);
  EXPECT_EQ(finished.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1s);
  auto result = base::testing::GetWithin(finished, "the sign-in past its limit", cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), kSignInCancelled));
  // The context tells a timeout from a cancel, while Finish reports both as kSignInCancelled.
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
  cancel();
}

TEST_F(BrowserSignInTest, ACancelDuringTheExchangeIsACancel) {
  Reply held = Reply::Json(200, {{"idToken", "id"}, {"refreshToken", "refresh"}});
  held.hold_headers = true;
  services_->Script(Service::kAuth, "auth/oauth/token", held);
  auto sign_in = Start();
  auto [ctx, cancel] = WithCancel(Context());
  auto finished = std::async(std::launch::async, [&, ctx = ctx] { return sign_in->Finish(ctx); });
  auto page =
      std::async(std::launch::async, [&] { return Browse(Callback(*sign_in, StateQuery(*sign_in) + "&code=c")); });
  // Makes sure the cancel lands while the token request is open, not before the callback has
  // arrived.
  ASSERT_TRUE(services_->WaitForRequests(Service::kAuth, "auth/oauth/token", 1));
  cancel();
  auto result = base::testing::GetWithin(finished, "the sign-in cancelled during the exchange");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), kSignInCancelled));
  // The tab waiting on the callback still gets a page after the cancel, although the token reply
  // is never released before then.
  ExpectPage(base::testing::GetWithin(page, "the callback page", [this] { services_->Release(); }), 200,
             "You're not signed in", "Sign-in didn't finish. Please try again.");
  services_->Release();
}

TEST_F(BrowserSignInTest, OnlyTheCallbackPathIsServed) {
  auto sign_in = Start();
  std::string root = Param(sign_in->URL(), "redirect_uri");
  // Cuts "/callback" off the redirect address, leaving scheme, host and port.
  root.resize(root.size() - std::string_view("/callback").size());
  // The path must match exactly: a trailing slash or a capital letter is already a different path.
  // State and code are valid in form, so only the path can cause the 404.
  for (std::string_view path : {"/", "/callback/", "/favicon.ico", "/Callback"}) {
    auto page = Browse(root + std::string(path) + "?" + StateQuery(*sign_in) + "&code=x");
    EXPECT_EQ(page.status, 404) << path;
    EXPECT_EQ(page.body, "404 page not found\n");
  }
  auto [ctx, cancel] = WithCancel(Context());
  // With the context cancelled beforehand Finish doesn't wait, so it can be called on this thread.
  cancel();
  EXPECT_TRUE(Is(sign_in->Finish(ctx).error(), kSignInCancelled));
}

}  // namespace
}  // namespace kivo::login
