// The bound main service against the stand-in services: sign-in with its
// cancel, time limit and refusal, the helpers, roles, and what the page can
// send that is wrong.
#include "main/service.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake-services/testing/signed_in_test.h"
#include "pkg/base/json.h"
#include "pkg/base/mutex.h"
#include "webview/bridge.h"

namespace kivo::main {
namespace {

using namespace std::chrono_literals;
using fake::Service;
using Json = nlohmann::json;

// The events the service sends to the pages.
class Told final : public activitylog::Emitter {
 public:
  void Emit(std::string_view event, const nlohmann::ordered_json& data) override {
    std::lock_guard lock(mu_);
    seen_.push_back({{"event", event}, {"data", data}});
    cv_.notify_all();
  }

  // The first n events, once they have come (fewer after 30 s).
  std::vector<Json> First(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return seen_.size() >= n; });
    return seen_;
  }

  std::vector<Json> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Json> seen_;
};

class MainServiceTest : public fake::testing::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    if (HasFatalFailure()) return;
    httpclient::Options browser;
    browser.loopback_http_redirects = true;
    browser_.emplace(TrustingTransport(std::move(browser)), 30s);
    service_.Domains = *domains_;
    service_.UserDetails = user_;
    service_.Logger = logger_;
    service_.AuthenticatedClient = std::make_shared<requests::Client>(user_, &*transfer_);
    service_.Clock = &clock_;
    service_.Short = &*short_;
    service_.OpenBrowser = [this](std::string_view url, login::OpenerExited) -> Result<void> {
      std::lock_guard lock(mu_);
      opened_.emplace_back(url);
      return {};
    };
    service_.NewSignIn = [this] {
      login::BrowserSignInOptions options;
      options.domains = &*domains_;
      options.client = &*short_;
      options.page_folder = folder_;
      return login::NewBrowserSignIn(options);
    };
    std::filesystem::create_directories(folder_);
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    service_.SetupSyncSignedIn = [this] { Note("setup sync"); };
    service_.TelemetryUploadPoke = [this] { Note("upload"); };
    service_.OverlaysSignedIn = [this] { Note("overlays"); };
    service_.ShowWindow = [this] { Note("show"); };
  }

  void Note(std::string what) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(what));
  }

  // The address the n-th opening of the browser was given, once it was.
  std::string Opened(std::size_t n) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (opened_.size() > n) return opened_[n];
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the browser was not opened";
    return {};
  }

  void TearDown() override {
    std::filesystem::remove_all(folder_);
    SignedInTest::TearDown();
  }

  // Plays the browser on the sign-in page it was given: follows the page's
  // refresh to the auth service and on to the callback.
  void Browse(const std::string& page_path) {
    std::stringstream file;
    file << std::ifstream(page_path).rdbuf();
    constexpr std::string_view kStart = R"(<meta http-equiv="refresh" content="0; url=)";
    std::string text = file.str();
    std::size_t at = text.find(kStart);
    ASSERT_NE(at, std::string::npos) << page_path << ": " << text;
    at += kStart.size();
    std::string url = text.substr(at, text.find('"', at) - at);
    for (std::size_t amp; (amp = url.find("&amp;")) != std::string::npos;) url.replace(amp, 5, "&");
    httpclient::Request request;
    request.url = url;
    auto page = browser_->Do(request);
    ASSERT_TRUE(page.has_value()) << page.error().message();
  }

  std::shared_ptr<base::CapturingLogger> logger_ = std::make_shared<base::CapturingLogger>();
  std::optional<httpclient::Client> browser_;
  main::Service service_;
  base::Mutex mu_;
  std::vector<std::string> opened_ KIVO_GUARDED_BY(mu_);
  std::vector<std::string> notes_ KIVO_GUARDED_BY(mu_);
  std::filesystem::path folder_ =
      std::filesystem::path(::testing::TempDir()) / ("service-signin-" + std::to_string(::getpid()));
};

TEST_F(MainServiceTest, ASecondSignInCancelsTheFirstAndItsHelpersActOnTheSecond) {
  EXPECT_EQ(service_.OpenSignInPage().error().message(), "not signing in");
  EXPECT_EQ(service_.CopySignInLink().error().message(), "not signing in");
  service_.CancelSignIn();

  auto first = std::async(std::launch::async, [this] { return service_.SignIn(); });
  std::string first_url = Opened(0);
  auto second = std::async(std::launch::async, [this] { return service_.SignIn(); });
  std::string second_url = Opened(1);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  SignInResult cancelled = first.get();
  EXPECT_TRUE(cancelled.Cancelled);
  EXPECT_FALSE(cancelled.SignedIn);
  EXPECT_EQ(cancelled.Error, "");
  EXPECT_NE(first_url, second_url);

  ASSERT_TRUE(service_.OpenSignInPage());
  EXPECT_EQ(Opened(2), second_url) << "the helpers act on the running sign-in";
  EXPECT_EQ(service_.CopySignInLink().error().message(), "could not copy to the clipboard") << "no app, no clipboard";

  Browse(second_url);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  SignInResult done = second.get();
  EXPECT_TRUE(done.SignedIn) << done.Error;
  EXPECT_TRUE(logger_->Has("Signed in through the browser"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(notes_, (std::vector<std::string>{"setup sync", "upload", "overlays", "show"}));
}

// Every user can read a command line: the opener is given the path of the
// sign-in's page, with nothing of the address in it, and following the page
// signs in. The page is gone once the sign-in is over.
TEST_F(MainServiceTest, TheOpenerIsGivenAPageAndNeverTheSignInAddress) {
  const std::filesystem::path opener = folder_ / "opener";
  std::ofstream(opener) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  std::promise<Result<void>> ended;
  login::BrowserOpener browser;
  service_.OpenBrowser = [&](std::string_view url, login::OpenerExited) {
    return browser.Open(
        url, [&](Result<void> r) { ended.set_value(std::move(r)); }, opener.native());
  };
  auto signing = std::async(std::launch::async, [this] { return service_.SignIn(); });
  auto exited = ended.get_future();
  ASSERT_EQ(exited.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(exited.get().has_value());
  auto link = service_.SignInLink();
  ASSERT_TRUE(link) << link.error().message();

  std::stringstream args;
  args << std::ifstream(opener.native() + ".args").rdbuf();
  std::vector<std::string> argv;
  for (std::string line; std::getline(args, line);) argv.push_back(line);
  ASSERT_EQ(argv.size(), 2u) << args.str();
  EXPECT_EQ(argv[0], opener.native());
  EXPECT_EQ(std::filesystem::path(argv[1]).parent_path(), folder_);
  for (std::string_view secret : {"state=", "code_challenge", "authorize", "127.0.0.1"}) {
    EXPECT_EQ(argv[1].find(secret), std::string::npos) << argv[1];
  }
  EXPECT_NE(argv[1].find(".html"), std::string::npos);

  Browse(argv[1]);
  ASSERT_EQ(signing.wait_for(30s), std::future_status::ready);
  SignInResult done = signing.get();
  EXPECT_TRUE(done.SignedIn) << done.Error;
  EXPECT_FALSE(std::filesystem::exists(argv[1]));
}

// A real opener that fails, after starting and before it can start: the
// page hears of each with the address, and the sign-in goes on waiting.
TEST_F(MainServiceTest, AnOpenerThatFailsIsToldToThePageWithTheAddress) {
  auto told = std::make_shared<Told>();
  service_.Events = told;
  std::atomic<int> tries = 0;
  login::BrowserOpener browser;
  service_.OpenBrowser = [&](std::string_view url, login::OpenerExited exited) {
    return browser.Open(url, std::move(exited), tries++ == 0 ? "false" : "/nonexistent/xdg-open");
  };
  auto signing = std::async(std::launch::async, [this] { return service_.SignIn(); });
  auto first = told->First(1);
  ASSERT_EQ(first.size(), 1u);
  auto link = service_.SignInLink();
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(first[0], Json({{"event", "signInBrowserFailed"},
                            {"data", {{"url", *link}, {"error", "false failed with status 1"}}}}));

  auto again = service_.OpenSignInPage();
  ASSERT_FALSE(again);
  auto both = told->First(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1]["data"]["url"], *link);
  EXPECT_EQ(both[1]["data"]["error"], again.error().message());
  EXPECT_TRUE(logger_->Has("Could not open the sign-in page"));

  service_.CancelSignIn();
  ASSERT_EQ(signing.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(signing.get().Cancelled);
  EXPECT_EQ(service_.SignInLink().error().message(), "not signing in");
}

// An opener can end long after its sign-in (it may run the browser itself):
// an address that no longer signs in is never shown to the page.
TEST_F(MainServiceTest, AnOpenerEndingAfterItsSignInTellsThePageNothing) {
  auto told = std::make_shared<Told>();
  service_.Events = told;
  std::promise<login::OpenerExited> opener;
  service_.OpenBrowser = [&](std::string_view, login::OpenerExited exited) -> Result<void> {
    opener.set_value(std::move(exited));
    return {};
  };
  auto signing = std::async(std::launch::async, [this] { return service_.SignIn(); });
  auto exited = opener.get_future();
  ASSERT_EQ(exited.wait_for(30s), std::future_status::ready);
  auto ended = exited.get();
  service_.CancelSignIn();
  ASSERT_EQ(signing.wait_for(30s), std::future_status::ready);
  ended(Fail("the browser crashed"));
  EXPECT_TRUE(logger_->Has("Could not open the sign-in page"));
  EXPECT_TRUE(told->Seen().empty()) << told->Seen().front();
}

TEST_F(MainServiceTest, SignInEndsOnCancelTimeOrRefusal) {
  auto cancelled = std::async(std::launch::async, [this] { return service_.SignIn(); });
  Opened(0);
  service_.CancelSignIn();
  ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get().Cancelled);

  auto timed_out = std::async(std::launch::async, [this] { return service_.SignIn(); });
  Opened(1);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(10min);
  ASSERT_EQ(timed_out.wait_for(30s), std::future_status::ready);
  SignInResult late = timed_out.get();
  EXPECT_FALSE(late.Cancelled);
  EXPECT_EQ(late.Error, "Sign-in timed out. Please try again.");

  services_->SetAuthorizeError("access_denied");
  auto refused = std::async(std::launch::async, [this] { return service_.SignIn(); });
  Browse(Opened(2));
  ASSERT_EQ(refused.wait_for(30s), std::future_status::ready);
  SignInResult no = refused.get();
  EXPECT_FALSE(no.SignedIn);
  EXPECT_EQ(no.Error, login::SignInErrorMessage(login::MakeSignInRefused("access_denied")));
  EXPECT_TRUE(logger_->Has("Sign-in failed"));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(notes_.empty()) << "nothing is told of a sign-in that did not happen";
}

TEST_F(MainServiceTest, RolesComeFromBothLookUpsOrFailWithBoth) {
  fake::Account account;
  account.is_coach = true;
  services_->SetAccount(account);
  auto roles = service_.GetUserRoles();
  ASSERT_TRUE(roles) << roles.error().message();
  EXPECT_FALSE(roles->IsAdmin);
  EXPECT_TRUE(roles->IsCoach);

  services_->Script(Service::kUser, "account/is-admin", fake::Reply::Status(500));
  services_->Script(Service::kUser, "account/is-coach", fake::Reply::Status(200, "[true]"));
  auto failed = service_.GetUserRoles();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("500"), std::string::npos) << failed.error().message();
  EXPECT_NE(failed.error().message().find('\n'), std::string::npos) << "one line per failed look-up";
  EXPECT_TRUE(logger_->Has("Could not get the user's roles"));
}

TEST_F(MainServiceTest, EveryMethodIsBoundAndWrongArgumentsAreAnsweredAsErrors) {
  webview::Bridge bridge;
  ASSERT_TRUE(bridge.Add(Bindings(service_)));
  for (std::string_view name : {"SignIn",     "CancelSignIn",    "OpenSignInPage",        "CopySignInLink",
                                "SignInLink", "SignInEnded",     "GetUserDetails",        "GetUserRoles",
                                "Logout",     "RefreshIdToken",  "GetVersionInformation", "SetUpdateLine",
                                "Update",     "GetStartAtLogin", "SetStartAtLogin",       "ChangeFocusCar",
                                "SetCamera",  "GetCameras",      "SetRoomName",           "UpdateComponentData"}) {
    EXPECT_TRUE(bridge.Has("main.Service." + std::string(name))) << name;
  }
  auto call = [&](std::string_view method, Json args) {
    auto answer = bridge.Call(webview::MethodId("main.Service." + std::string(method)), args);
    return answer ? Json{{"result", base::ParseJson(base::DumpJson(*answer)).value()}}
                  : Json{{"error", answer.error().message()}};
  };
  struct Case {
    std::string method;
    Json args;
    Json answer;
  } cases[] = {
      {"SignIn", {1}, {{"error", "expected 0 argument(s), got 1"}}},
      {"Logout", {"x", "y"}, {{"error", "expected 0 argument(s), got 2"}}},
      {"SetUpdateLine", Json::array(), {{"error", "expected 1 argument(s), got 0"}}},
      {"SetUpdateLine", {42}, {{"error", "argument 1 must be text"}}},
      {"SetStartAtLogin", {"yes"}, {{"error", "argument 1 must be a boolean"}}},
      {"SetCamera", {1, "2"}, {{"error", "argument 2 must be a number"}}},
      {"UpdateComponentData", {"k", nullptr}, {{"error", "argument 2 must be text"}}},
      {"ChangeFocusCar", {3.7}, {{"error", "live timing isn't available"}}},
      {"SetCamera", {1, 2}, {{"error", "live timing isn't available"}}},
      {"UpdateComponentData", {"k", "v"}, {{"error", "live timing isn't available"}}},
      {"GetCameras", Json::array(), {{"result", Json::array()}}},
      {"SignInEnded", Json::array(), {{"result", false}}},
      {"GetUserDetails",
       Json::array(),
       {{"result",
         {{"displayName", "Test Driver"},
          {"photoUrl", "https://example.test/photo.png"},
          {"emailVerified", true},
          {"signInKept", true}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, c.args), c.answer) << c.method << " " << c.args;

  std::ostringstream out;
  auto* saved = std::cout.rdbuf(out.rdbuf());
  Json room = call("SetRoomName", {"r"});
  std::cout.rdbuf(saved);
  EXPECT_EQ(room, Json({{"error", "live timing isn't available"}}));
  EXPECT_EQ(out.str(), "Test room\n");
}

}  // namespace
}  // namespace kivo::main
