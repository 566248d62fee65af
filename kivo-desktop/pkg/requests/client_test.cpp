// The authenticated client against the loopback stand-in services.
#include "pkg/requests/client.h"

#include <gtest/gtest.h>

#include "fake-services/fake_services.h"
#include "fake-services/testing/signed_in_test.h"
#include "pkg/base/json.h"

namespace kivo::requests {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using fake::Service;

// Stands in for a caller's sink and shows whether a head or any body got through to it.
class Counting final : public httpclient::BodySink {
 public:
  Result<void> OnHead(const httpclient::ResponseHead&) override {
    ++heads;
    return {};
  }
  Result<bool> OnData(std::string_view chunk) override {
    body += chunk;
    return true;
  }
  int heads = 0;
  std::string body;
};

class RequestsClientTest : public fake::testing::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so this one has to stop
    // itself before it uses services_.
    if (HasFatalFailure()) return;
    for (std::string path : {"member/upload", "member/get", "member/x", "member/y"}) {
      services_->SetDefault(Service::kMember, path, Reply::Status(200, "ok"));
    }
  }

  // The client refers to the fixture's transfer_ and clock_, which outlive it, so moving clock_
  // later also affects clients already made.
  Client Make() { return Client(user_, &*transfer_, &clock_); }
  std::string Url(std::string_view path) const { return services_->Url(Service::kMember) + "/" + std::string(path); }
};

TEST_F(RequestsClientTest, SendsTheIdTokenAloneInTheAuthorizationHeader) {
  Client client = Make();
  httpclient::Request request;
  request.url = services_->Url(Service::kUser) + "/account/is-admin";
  // The lower-case name checks that a header set by the caller is replaced whatever its case, and
  // not sent next to the new one.
  request.headers.Set("authorization", "Bearer stale");
  auto answer = client.DoAuthenticated(request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(base::ParseJson(answer->body), (nlohmann::json{{"isAdmin", false}}));
  auto sent = services_->Requests(Service::kUser, "account/is-admin").at(0);
  // The value equals the token itself, with no scheme word such as Bearer in front.
  EXPECT_EQ(sent.Header("Authorization"), services_->IssuedIdTokens().back());
  // Both spellings are counted, so a leftover stale header would make this 2.
  EXPECT_EQ(std::ranges::count_if(
                sent.headers, [](const auto& h) { return h.first == "Authorization" || h.first == "authorization"; }),
            1);

  ASSERT_TRUE(client.PostAuthenticated(Url("member/upload"), "application/octet-stream", "bytes").has_value());
  auto posted = services_->Requests(Service::kMember, "member/upload").at(0);
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(posted.body, "bytes");

  ASSERT_TRUE(client.GetAuthenticated(Url("member/get")).has_value());
  auto got = services_->Requests(Service::kMember, "member/get").at(0);
  EXPECT_EQ(got.method, "GET");
  EXPECT_TRUE(got.body.empty());
}

TEST_F(RequestsClientTest, AStaleTokenIsRefreshedBeforeSending) {
  // Moves the clock 3540 s ahead, at which point the client must already ask for a new token.
  clock_.SetWallTime(clock_.WallNow() + 3600s - 60s);
  ASSERT_TRUE(Make().GetAuthenticated(Url("member/x")).has_value());
  EXPECT_EQ(services_->Requests(Service::kAuth, "auth/refresh-token").size(), 2u);
  // The request must carry the newest token, which shows that the refresh came before the sending.
  EXPECT_EQ(services_->Requests(Service::kMember, "member/x").at(0).Header("Authorization"),
            services_->IssuedIdTokens().back());
}

TEST_F(RequestsClientTest, AnswersOutside2xxAreStatusErrors) {
  // The dates below are built from the same clock the client reads, so now + 90 s comes out as
  // exactly 90 s, and a date in the past as 0.
  base::WallTime now = clock_.WallNow();
  struct Case {
    Reply reply;
    int code;
    std::chrono::nanoseconds retry_after;
  };
  // A 304 counts as a failure too, since anything outside 200-299 does. Without a Retry-After
  // header the wait is 0.
  for (const Case& c : {
           Case{Reply::Status(404), 404, 0s},
           Case{Reply::Status(304), 304, 0s},
           Case{Reply::Status(429, "slow down", {{"Retry-After", "120"}}), 429, 120s},
           Case{Reply::Status(503, "", {{"Retry-After", fake::HttpDate(now + 90s)}}), 503, 90s},
           Case{Reply::Status(503, "", {{"Retry-After", fake::HttpDate(now - 90s)}}), 503, 0s},
       }) {
    services_->Script(Service::kMember, "member/files", c.reply);
    Counting sink;
    httpclient::Request request;
    request.url = Url("member/files?kind=setup&car=12");
    auto head = Make().DoAuthenticated(request, sink);
    ASSERT_FALSE(head.has_value());
    // The added context checks that As finds the StatusError inside a wrapped error, as callers
    // further up will meet it.
    Error err = Wrap(head.error(), "syncing");
    const StatusError* status = As<StatusError>(err);
    ASSERT_NE(status, nullptr) << err.message();
    // The URL is reported whole, query included.
    EXPECT_EQ(status->URL, Url("member/files?kind=setup&car=12"));
    EXPECT_EQ(status->Code, c.code);
    EXPECT_EQ(status->RetryAfter, c.retry_after);
    EXPECT_EQ(head.error().message(),
              fmt::format("Request to {} returned status code {}", Url("member/files?kind=setup&car=12"), c.code));
    // The refusal must happen before the caller's sink hears of the answer, so not even the head
    // arrives.
    EXPECT_EQ(sink.heads, 0);
    EXPECT_TRUE(sink.body.empty());
  }
}

TEST_F(RequestsClientTest, SendAuthenticatedLeavesTheStatusToTheCaller) {
  services_->Script(Service::kMember, "member/none", Reply::Status(404, "nothing here"));
  httpclient::Request request;
  request.url = Url("member/none");
  // The request goes out on short_, the client given in the call, and not on the transfer_ that
  // Make passes in.
  auto answer = Make().SendAuthenticated(*short_, request);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 404);
  // The body of a refused answer is read here, unlike with DoAuthenticated.
  EXPECT_EQ(answer->body, "nothing here");
  EXPECT_EQ(services_->Requests(Service::kMember, "member/none").at(0).Header("Authorization"),
            services_->IssuedIdTokens().back());
}

TEST_F(RequestsClientTest, WithoutASignInNothingIsSent) {
  httpclient::Request request;
  request.url = Url("member/x");
  // There are two ways to have no sign-in: no user details at all, as here, and user details after
  // SignOut, as below. Both must give the same error.
  EXPECT_TRUE(Is(Client(nullptr, &*transfer_).DoAuthenticated(request).error(), login::kNotSignedIn));
  ASSERT_TRUE(user_->SignOut(Context()).has_value());
  auto answer = Make().GetAuthenticated(Url("member/x"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(Is(answer.error(), kNotSignedIn));
  EXPECT_TRUE(Is(Make().SendAuthenticated(*short_, request).error(), kNotSignedIn));
  // The errors alone would not prove that nothing was sent, so the service's own record is checked
  // as well.
  EXPECT_TRUE(services_->Requests(Service::kMember, "member/x").empty());
}

TEST_F(RequestsClientTest, AUrlThatMakesNoRequestFailsBeforeTheToken) {
  clock_.SetWallTime(clock_.WallNow() + 2h);  // the token is stale: a token request would refresh it
  // Earlier refreshes are in the record already, so the check at the end compares with this count
  // and not with zero.
  std::size_t refreshes = services_->Requests(Service::kAuth, "auth/refresh-token").size();
  // One URL has no scheme, one has a scheme that is not HTTP, and one has an IPv6 bracket that is
  // never closed.
  for (const std::string& bad :
       {std::string("member/x"), std::string("ftp://127.0.0.1/x"), std::string("http://[::1/x")}) {
    auto got = Make().GetAuthenticated(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_FALSE(Is(got.error(), kNotSignedIn)) << got.error().message();
    EXPECT_TRUE(got.error().message().starts_with("GET: \"")) << got.error().message();
    // This client has no user, so asking for the token first would give kNotSignedIn. Any other
    // error proves that the URL was checked before.
    auto posted = Client(nullptr, &*transfer_).PostAuthenticated(bad, "application/json", "{}");
    ASSERT_FALSE(posted.has_value()) << bad;
    EXPECT_FALSE(Is(posted.error(), kNotSignedIn)) << posted.error().message();
  }
  EXPECT_EQ(services_->Requests(Service::kAuth, "auth/refresh-token").size(), refreshes);
  // A good URL still works afterwards, so the failed calls left the sign-in usable.
  EXPECT_TRUE(Make().GetAuthenticated(Url("member/x")).has_value());
}

TEST_F(RequestsClientTest, AnEndedSignInAndTransportFailuresPassThrough) {
  // The dropped connection gives no status, so the error must not be turned into a StatusError.
  services_->Script(Service::kMember, "member/drop", [] {
    Reply r;
    r.drop = true;
    return r;
  }());
  auto dropped = Make().GetAuthenticated(Url("member/drop"));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(As<StatusError>(dropped.error()), nullptr);

  // Both steps are needed: the later time makes the client ask for a new token, and the revoked
  // refresh tokens make that request fail.
  services_->RevokeAllRefreshTokens();
  clock_.SetWallTime(clock_.WallNow() + 2h);
  auto ended = Make().GetAuthenticated(Url("member/y"));
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(Is(ended.error(), login::kSignInEnded));
  // The same error answers to both sentinels, so a caller that tests only for kNotSignedIn also
  // catches an ended sign-in.
  EXPECT_TRUE(Is(ended.error(), kNotSignedIn));
  EXPECT_TRUE(services_->Requests(Service::kMember, "member/y").empty());
}

}  // namespace
}  // namespace kivo::requests
