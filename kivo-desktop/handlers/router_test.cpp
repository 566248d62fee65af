/*
 * Drives the whole router with made-up requests and compares status, body, headers, log records
 * and stream output. A FakeAccount fixed in one sign-in state plays the user, and a small embedded
 * tree holds the pages and assets, so the gates, page handlers and outer layers run as
 * CreateRouter builds them. Four tests go through Fixture, which keeps the logger and streams the
 * router writes to; two build the router by hand, for a throwing account and for a tree without
 * pages.
 */
#include "handlers/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <stdexcept>

namespace kivo::handlers {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kApp = "<html>app</html>";
constexpr std::string_view kLogin = "<html>login</html>";
constexpr std::string_view kVerify = "<html>verify</html>";
constexpr std::string_view kScript = "console.log(1)";

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Order matters: MissingPageIs404 drops the first three entries to get a tree with assets but no
// pages.
const std::array kFiles{
    base::EmbeddedFile{"frontend/dist/app.html", Bytes(kApp), kApp.size()},
    base::EmbeddedFile{"frontend/dist/login.html", Bytes(kLogin), kLogin.size()},
    base::EmbeddedFile{"frontend/dist/verify-email.html", Bytes(kVerify), kVerify.size()},
    base::EmbeddedFile{"frontend/dist/assets/main.js", Bytes(kScript), kScript.size()},
    base::EmbeddedFile{"frontend/dist/assets/a b.css", Bytes(kScript), kScript.size()},
};

enum class State { kSignedOut, kVerified, kUnverified, kCheckFails };

// Keeps one state for life. Signed out, the check fails rather than saying no, and kCheckFails
// counts as signed in, so both kinds of failure that the verification page's gate tells apart can
// be produced.
class FakeAccount final : public Account {
 public:
  explicit FakeAccount(State state) : state_(state) {}
  bool SignedIn() const override { return state_ != State::kSignedOut; }
  Result<bool> IsEmailVerified() const override {
    switch (state_) {
      case State::kSignedOut:
        return Fail("not signed in");
      case State::kCheckFails:
        return Fail("unknown sign-in provider");
      case State::kVerified:
        return true;
      case State::kUnverified:
        return false;
    }
    // Reached only if state_ holds a value outside the four enumerators.
    return false;
  }

 private:
  State state_;
};

// Splits at the first '?': "/home?tab=1" gives the path "/home" and the query "tab=1", while
// target keeps the whole text. Nothing is decoded here, so escapes reach the handlers as written.
Request MakeRequest(std::string method, std::string target) {
  Request request;
  request.method = std::move(method);
  request.target = target;
  const auto q = target.find('?');
  request.path = target.substr(0, q);
  if (q != std::string::npos) request.query = target.substr(q + 1);
  return request;
}

std::string HeaderOf(const Response& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "";
}

// Member initialisers run before the constructor's body, so logger, out and err exist when
// CreateRouter gets them although they are declared below it. The router is declared last and so
// destroyed first, while the streams it refers to are still alive.
struct Fixture {
  explicit Fixture(State state) {
    std::shared_ptr<const base::FileTree> ui = base::NewEmbeddedTree(kFiles);
    std::shared_ptr<const base::FileTree> assets = *ui->Sub("frontend/dist/assets");
    router = CreateRouter({.account = std::make_shared<FakeAccount>(state),
                           .logger = logger,
                           .ui = ui,
                           .assets = assets,
                           .out = &out,
                           .err = &err});
  }
  std::shared_ptr<base::CapturingLogger> logger = std::make_shared<base::CapturingLogger>();
  std::ostringstream out;
  std::ostringstream err;
  Handler router;
};

struct Case {
  State state;
  std::string method;
  std::string target;
  int status;
  std::string_view body;  // checked when the status is 200
  std::string location;   // checked when the status is 302
};

TEST(RouterTest, RoutesAndGates) {
  std::vector<Case> cases;
  for (const auto route : kAppRoutes) {
    const std::string path(route);
    // Signed out is a 200 with the login page in place, so the body is what tells it from the app
    // page.
    cases.push_back({State::kSignedOut, "GET", path, 200, kLogin, ""});
    cases.push_back({State::kUnverified, "GET", path, 302, "", "/verify-email"});
    cases.push_back({State::kCheckFails, "GET", path, 302, "", "/verify-email"});
    cases.push_back({State::kVerified, "GET", path, 200, kApp, ""});
    cases.push_back({State::kVerified, "POST", path, 404, "", ""});
  }
  // These routes have no gate, so the outcome must be the same in all four states.
  for (const State state : {State::kSignedOut, State::kVerified, State::kUnverified, State::kCheckFails}) {
    cases.push_back({state, "GET", "/login", 200, kLogin, ""});
    cases.push_back({state, "GET", "/assets/main.js", 200, kScript, ""});
    cases.push_back({state, "HEAD", "/assets/main.js", 200, kScript, ""});
    cases.push_back({state, "GET", "/assets/a%20b.css", 200, kScript, ""});
    cases.push_back({state, "GET", "/nowhere", 404, "", ""});
  }
  cases.push_back({State::kSignedOut, "GET", "/verify-email", 302, "", "/home"});
  cases.push_back({State::kVerified, "GET", "/verify-email", 302, "", "/home"});
  cases.push_back({State::kUnverified, "GET", "/verify-email", 200, kVerify, ""});
  // A signed-in user whose check fails gets the page instead of a redirect loop.
  cases.push_back({State::kCheckFails, "GET", "/verify-email", 200, kVerify, ""});
  cases.push_back({State::kVerified, "GET", "/home?tab=1", 200, kApp, ""});
  cases.push_back({State::kVerified, "POST", "/login", 404, "", ""});
  cases.push_back({State::kVerified, "POST", "/assets/main.js", 404, "", ""});
  cases.push_back({State::kVerified, "GET", "/assets/missing.js", 404, "", ""});
  // An empty name after the prefix; the next case lacks the final slash, so it doesn't match the
  // prefix at all.
  cases.push_back({State::kVerified, "GET", "/assets/", 404, "", ""});
  cases.push_back({State::kVerified, "GET", "/assets", 404, "", ""});
  cases.push_back({State::kVerified, "GET", "/assets/../app.html", 404, "", ""});
  // Decodes to the same "../app.html" as the case before, so it shows that the check comes after
  // decoding.
  cases.push_back({State::kVerified, "GET", "/assets/%2e%2e/app.html", 404, "", ""});
  cases.push_back({State::kVerified, "GET", "/assets/%zz", 404, "", ""});
  cases.push_back({State::kVerified, "GET", "/home/", 404, "", ""});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " in state " + std::to_string(static_cast<int>(c.state)));
    // A new fixture for each case keeps log and stream output from carrying over.
    Fixture fixture(c.state);
    const Response response = fixture.router(MakeRequest(c.method, c.target));
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response.body, c.body);
      // The assets share kScript and have types of their own, tested in ContentTypeOfAssets.
      if (c.body != kScript) {
        EXPECT_EQ(HeaderOf(response, "Content-Type"), "text/html; charset=utf-8");
      }
    }
    if (c.status == 302) {
      EXPECT_EQ(HeaderOf(response, "Location"), c.location);
    }
  }
}

TEST(RouterTest, ContentTypeOfAssets) {
  Fixture fixture(State::kSignedOut);
  EXPECT_EQ(HeaderOf(fixture.router(MakeRequest("GET", "/assets/main.js")), "Content-Type"),
            "text/javascript; charset=utf-8");
  EXPECT_EQ(HeaderOf(fixture.router(MakeRequest("GET", "/assets/a%20b.css")), "Content-Type"),
            "text/css; charset=utf-8");
}

TEST(RouterTest, FailedCheckIsWrittenToStandardOutput) {
  Fixture fails(State::kCheckFails);
  fails.router(MakeRequest("GET", "/home"));
  EXPECT_EQ(fails.out.str(), "unknown sign-in provider\n");

  // "/verify-email" has no sign-in gate before it, so a signed-out account gets as far as the
  // failing check; on "/home" it would get the login page with nothing written.
  Fixture signed_out(State::kSignedOut);
  signed_out.router(MakeRequest("GET", "/verify-email"));
  EXPECT_EQ(signed_out.out.str(), "not signed in\n");

  // A check that works and says no is not a failure, so nothing is written.
  Fixture unverified(State::kUnverified);
  unverified.router(MakeRequest("GET", "/home"));
  EXPECT_EQ(unverified.out.str(), "");
}

TEST(RouterTest, LogsEveryResponse) {
  Fixture fixture(State::kVerified);
  fixture.router(MakeRequest("GET", "/home?tab=1&x=%20"));
  fixture.router(MakeRequest("GET", "/verify-email"));
  fixture.router(MakeRequest("POST", "/home"));
  // A bare '?' leaves the query empty, yet the logged path must keep it.
  fixture.router(MakeRequest("GET", "/login?"));

  const auto records = fixture.logger->Find("Web server response");
  // Stops the test here on a wrong count, since the lines below index four records.
  ASSERT_EQ(records.size(), 4u);
  const auto attrs = [](const base::Record& record) {
    EXPECT_EQ(record.level, base::Level::kDebug);
    return record.attrs;
  };
  EXPECT_EQ(attrs(records[0]), (base::Attrs{{"status", 200}, {"method", "GET"}, {"path", "/home?tab=1&x=%20"}}));
  EXPECT_EQ(attrs(records[1]), (base::Attrs{{"status", 302}, {"method", "GET"}, {"path", "/verify-email"}}));
  EXPECT_EQ(attrs(records[2]), (base::Attrs{{"status", 404}, {"method", "POST"}, {"path", "/home"}}));
  EXPECT_EQ(attrs(records[3]), (base::Attrs{{"status", 200}, {"method", "GET"}, {"path", "/login?"}}));
}

// Throws from the first gate's question, so on an app route the failure starts inside the chain.
class ThrowingAccount final : public Account {
 public:
  bool SignedIn() const override { throw std::runtime_error("broken store"); }
  Result<bool> IsEmailVerified() const override { return true; }
};

TEST(RouterTest, RecoveryAnswers500AndKeepsServing) {
  std::shared_ptr<const base::FileTree> ui = base::NewEmbeddedTree(kFiles);
  std::ostringstream out, err;
  auto router = CreateRouter({.account = std::make_shared<ThrowingAccount>(),
                              .logger = nullptr,
                              .ui = ui,
                              .assets = *ui->Sub("frontend/dist/assets"),
                              .out = &out,
                              .err = &err});
  EXPECT_EQ(router(MakeRequest("GET", "/home")).status, 500);
  EXPECT_THAT(err.str(), HasSubstr("GET /home: broken store"));
  // The login page never asks the account, so the same router still answers after the failure.
  EXPECT_EQ(router(MakeRequest("GET", "/login")).status, 200);
}

TEST(RouterTest, MissingPageIs404) {
  std::shared_ptr<const base::FileTree> ui = base::NewEmbeddedTree(std::span(kFiles).subspan(3));
  auto router = CreateRouter({.account = std::make_shared<FakeAccount>(State::kVerified),
                              .logger = nullptr,
                              .ui = ui,
                              .assets = *ui->Sub("frontend/dist/assets")});
  // The account passes both gates, so the 404 comes from ServeFile finding no app.html.
  EXPECT_EQ(router(MakeRequest("GET", "/home")).status, 404);
  EXPECT_EQ(router(MakeRequest("GET", "/assets/main.js")).status, 200);
}

}  // namespace
}  // namespace kivo::handlers
