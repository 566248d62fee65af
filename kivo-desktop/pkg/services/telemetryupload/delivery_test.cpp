// Delivery against the loopback stand-in member service.
#include "pkg/services/telemetryupload/delivery.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "fake-services/fake_services.h"
#include "fake-services/testing/signed_in_test.h"
#include "pkg/base/gzip.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/services/telemetryupload/testing/sample_laps.h"
#include "pkg/services/telemetryupload/upload_record.h"

namespace kivo::telemetryupload {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using fake::Service;

// Runs a Delivery with the real authenticated client, a ledger file in a scratch directory and the
// fixture's own clock. The order of the fields matters: delivery_ holds a reference to client_ and
// raw pointers to ledger_ and the clock, so it is declared last and destroyed first.
class DeliveryTest : public fake::testing::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // lines below would go on to use members that may not have been set up.
    if (HasFatalFailure()) return;
    client_.emplace(user_, &*transfer_, &clock_);
    ledger_ = Ledger::Load(dir_.path() / "telemetry-uploads.json", log_);
    delivery_.emplace(DeliveryOptions{.Post = PostAuthenticated(*client_),
                                      .LapURL = domains_->Membership(kUploadPath),
                                      .SessionFilesURL = domains_->Membership(kSessionFilesPath),
                                      .Clock = &clock_,
                                      .Logger = log_,
                                      .Ledger = ledger_.get()});
  }

  // Replies are used up in the order they were scripted, one for each post, so a test scripts one
  // before every send it expects.
  void ScriptLap(Reply reply) { services_->Script(Service::kMember, std::string(kUploadPath), std::move(reply)); }
  std::size_t LapsReceived() const { return services_->Requests(Service::kMember, kUploadPath).size(); }

  base::testing::ScratchDir dir_{"delivery"};
  std::shared_ptr<base::CapturingLogger> log_ = std::make_shared<base::CapturingLogger>(base::Level::kDebug, clock_);
  std::optional<requests::Client> client_;
  std::unique_ptr<Ledger> ledger_;
  std::optional<Delivery> delivery_;
};

TEST_F(DeliveryTest, SendsTheRecordAsTheBody) {
  ScriptLap(Reply::Status(200));
  const kivotelemetry::Lap lap = testing::FullLap();
  ASSERT_TRUE(delivery_->SendLap(lap));
  const auto sent = services_->Requests(Service::kMember, kUploadPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].Header("content-type"), std::string(kContentType));
  // The expected bytes come from the same ParseLap that SendLap uses. The test thus shows that the
  // record arrives unchanged, not that its layout is right.
  Bytes expected;
  ASSERT_TRUE(ParseLap(expected, lap, *base::NullLogger()));
  EXPECT_EQ(sent[0].body, std::string(expected.begin(), expected.end()));
  EXPECT_TRUE(log_->Has("Uploading lap"));
}

// An accepted upload's answer is not read, however much it would inflate to;
// a post whose answer never comes ends when its context does.
TEST_F(DeliveryTest, AnAnswersBodyIsNeverReadAndAStalledOneEndsWithItsContext) {
  // 64 << 20 is 67108864 zero bytes, which gzip shrinks to a small body that would be costly to
  // inflate.
  const std::vector<std::uint8_t> zeros(64 << 20, 0);
  auto bomb = base::Gzip(zeros);
  ASSERT_TRUE(bomb);
  ScriptLap(Reply::Status(200, std::string(bomb->begin(), bomb->end()), {{"Content-Encoding", "gzip"}}));
  ASSERT_TRUE(delivery_->SendLap(testing::FullLap()));
  EXPECT_EQ(services_->Requests(Service::kMember, kUploadPath).at(0).Header("Accept-Encoding"), "identity");
  // Nor is a plain one declared longer than any the transport reads: the lap went, so the send succeeded.
  ScriptLap(Reply::Status(200, std::string(httpclient::kDefaultBodyLimit + 1, 'k')));
  auto plain = delivery_->SendLap(testing::FullLap());
  EXPECT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(LapsReceived(), 2u);

  auto [ctx, cancel] = WithCancel(Context());
  // The context is captured when the post function is made, so a send that can be canceled needs a
  // Delivery of its own; delivery_ was built with the default context.
  Delivery stalled(DeliveryOptions{.Post = PostAuthenticated(*client_, ctx),
                                   .LapURL = domains_->Membership(kUploadPath),
                                   .SessionFilesURL = domains_->Membership(kSessionFilesPath),
                                   .Clock = &clock_,
                                   .Logger = log_,
                                   .Ledger = ledger_.get()});
  Reply held = Reply::Status(200);
  held.hold_headers = true;
  ScriptLap(held);
  // The send blocks until it is canceled or answered, so it runs on another thread while this one
  // cancels it.
  auto sent = std::async(std::launch::async, [&] { return stalled.SendLap(testing::FullLap()); });
  // The count includes the two laps sent above, so the third request is the stalled one. Waiting
  // for it makes sure that cancel() meets a post already under way and not one still to start.
  const bool asked = services_->WaitForRequests(Service::kMember, kUploadPath, 3, 30s);
  cancel();
  const bool ended = sent.wait_for(20s) == std::future_status::ready;
  // Release comes before the assertions because a failed ASSERT returns at once, and the
  // destructor of a future from std::async waits for its task. A post that was still held would
  // then hang the test instead of failing it.
  services_->Release();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(ended);
  auto result = sent.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), kCanceled)) << result.error().message();
}

TEST_F(DeliveryTest, AnswerRules) {
  struct Case {
    int status;
    const Sentinel* sentinel;  // null: the status error, retried later
    bool warned;
  };
  // Covers both sides of the 4xx rule: 400, 404 and 422 are dropped with a warning, 401 and 408
  // stay retryable though they lie in the same range, and 500 and 502 fall outside it. 403 has its
  // own sentinel and no warning.
  const Case cases[] = {{403, &kUploadsRefused, false}, {404, &kUploadDropped, true}, {400, &kUploadDropped, true},
                        {422, &kUploadDropped, true},   {401, nullptr, false},        {408, nullptr, false},
                        {500, nullptr, false},          {502, nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The log is shared by all the cases, so it is emptied for the warning count below to belong
    // to this status alone.
    log_->Clear();
    ScriptLap(Reply::Status(c.status));
    auto sent = delivery_->SendLap(testing::EmptyLap());
    ASSERT_FALSE(sent);
    if (c.sentinel) {
      EXPECT_TRUE(Is(sent.error(), *c.sentinel));
    } else {
      const auto* status = As<requests::StatusError>(sent.error());
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->Code, c.status);
    }
    const auto warnings = log_->Find("Kivo refused an upload: it won't be sent again");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(*base::FindAttr(warnings[0], "status"), base::AttrValue(c.status));
      EXPECT_EQ(*base::FindAttr(warnings[0], "url"), base::AttrValue(domains_->Membership(kUploadPath)));
    }
    // None of these statuses may start a hold; only 429 and 503 can.
    EXPECT_FALSE(delivery_->Held().Active);
  }
}

TEST_F(DeliveryTest, HoldsOnlyGrowAndAreCapped) {
  ScriptLap(Reply::Status(429, "", {{"Retry-After", "120"}}));
  EXPECT_FALSE(delivery_->SendLap(testing::EmptyLap()));
  // Reading the time after the send still gives the moment the hold was set, because the test
  // clock moves only when it is advanced. That is why the deadlines can be compared exactly.
  const base::WallTime start = clock_.WallNow();
  EXPECT_EQ(delivery_->Held().Until, start + 120s);
  EXPECT_TRUE(delivery_->Held().Active);
  EXPECT_EQ(log_->Find("Kivo asked for uploads to wait").size(), 1u);

  ScriptLap(Reply::Status(429, "", {{"Retry-After", "30"}}));
  EXPECT_FALSE(delivery_->SendLap(testing::EmptyLap()));
  // start + 30s is earlier than start + 120s, so the first deadline stands and no second message
  // is logged.
  EXPECT_EQ(delivery_->Held().Until, start + 120s);
  EXPECT_EQ(log_->Find("Kivo asked for uploads to wait").size(), 1u);

  // One second past the 120-second deadline, so the hold has run out without anything clearing it.
  clock_.Advance(121s);
  EXPECT_FALSE(delivery_->Held().Active);

  // An HTTP date on the injected clock.
  ScriptLap(Reply::Status(503, "", {{"Retry-After", fake::HttpDate(clock_.WallNow() + 600s)}}));
  EXPECT_FALSE(delivery_->SendLap(testing::EmptyLap()));
  EXPECT_EQ(delivery_->Held().Until, clock_.WallNow() + 600s);

  ScriptLap(Reply::Status(503, "", {{"Retry-After", "200000"}}));
  EXPECT_FALSE(delivery_->SendLap(testing::EmptyLap()));
  // 200000 seconds is more than 55 hours, so the 24-hour cap decides. The new deadline is also
  // later than the 600-second one, or it would have been ignored.
  EXPECT_EQ(delivery_->Held().Until, clock_.WallNow() + 24h);
}

TEST_F(DeliveryTest, NoHoldWithoutAUsableRetryAfter) {
  // Three ways to have no wait: no header at all, a date 60 seconds in the past, and a word that
  // is neither a number nor a date. Each still returns the status error, so the upload can be
  // retried.
  for (std::string value : {std::string(), fake::HttpDate(clock_.WallNow() - 60s), std::string("soon")}) {
    SCOPED_TRACE(value);
    fake::Fields headers;
    if (!value.empty()) headers = {{"Retry-After", value}};
    ScriptLap(Reply::Status(503, "", headers));
    auto sent = delivery_->SendLap(testing::EmptyLap());
    ASSERT_FALSE(sent);
    EXPECT_NE(As<requests::StatusError>(sent.error()), nullptr);
    EXPECT_FALSE(delivery_->Held().Active);
  }
}

TEST_F(DeliveryTest, UnbuildableLapIsDroppedUnsent) {
  kivotelemetry::Lap lap = testing::EmptyLap();
  // This session id is too long for a record, so building fails. No reply is scripted, since
  // nothing should reach the service.
  lap.SessionId.assign(70000, 'x');
  auto sent = delivery_->SendLap(lap);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(Is(sent.error(), kUploadDropped));
  EXPECT_TRUE(log_->Has("Failed to parse lap"));
  EXPECT_EQ(LapsReceived(), 0u);
}

TEST_F(DeliveryTest, SessionFilesSkipDroppedOnesAndStopOnRetry) {
  const std::string path(kSessionFilesPath);
  services_->Script(Service::kMember, path, Reply::Status(200));
  services_->Script(Service::kMember, path, Reply::Status(422));
  services_->Script(Service::kMember, path, Reply::Status(200));
  kivotelemetry::FileDataV2 second = testing::Lapfile();
  // The dropped file has a name of its own, so the message checks below would show it if it were
  // wrongly logged as uploaded.
  second.DisplayName = "Second";
  kivotelemetry::FileDataV2 third = testing::Lapfile();
  // With no display name the log falls back to the file's name, and type 1 is neither 2 nor 3, so
  // the activity is "file" and not "lapfile".
  third.DisplayName = "";
  third.FileType = 1;
  const std::vector<kivotelemetry::FileDataV2> files = {testing::Lapfile(), second, third};
  base::CapturingLogger activity;
  ASSERT_TRUE(delivery_->SendSessionFiles(activity, "abc", 2, 3, 4, files));
  // All three were posted, the file after the 422 included, but only the two accepted ones are
  // logged.
  EXPECT_EQ(services_->Requests(Service::kMember, kSessionFilesPath).size(), 3u);
  ASSERT_EQ(activity.Records().size(), 2u);
  EXPECT_EQ(activity.Records()[0].message, "Uploaded Lap 3");
  EXPECT_EQ(*base::FindAttr(activity.Records()[0], "activity"), base::AttrValue("lapfile"));
  EXPECT_EQ(activity.Records()[1].message, "Uploaded lap.blap");
  EXPECT_EQ(*base::FindAttr(activity.Records()[1], "activity"), base::AttrValue("file"));

  services_->Script(Service::kMember, path, Reply::Status(500));
  EXPECT_FALSE(delivery_->SendSessionFiles(activity, "abc", 2, 3, 4, files));
  // The 500 answers the first file and ends the call, so the total grows from 3 to 4 and not to 6.
  EXPECT_EQ(services_->Requests(Service::kMember, kSessionFilesPath).size(), 4u);
}

TEST_F(DeliveryTest, RefusedStintIsGivenUp) {
  recording::StintInfo stint;
  stint.ID = "s1";
  ASSERT_TRUE(ledger_->MarkLap("s1", 1));
  base::CapturingLogger activity;
  // The sentinel is wrapped in another error, as a caller adding context would do, and must still
  // be recognized. The call succeeds because it returns the result of marking the stint, not the
  // refusal.
  ASSERT_TRUE(delivery_->DropIfNotAllowed(activity, Wrap(Error(kUploadsRefused), "lap 2"), stint));
  EXPECT_TRUE(ledger_->StintDone("s1"));
  EXPECT_TRUE(activity.Has("Kivo doesn't take uploads from this account: this stint won't be uploaded"));

  // Any other error has to come back as it was, even for a stint that is already marked done.
  auto other = delivery_->DropIfNotAllowed(activity, Error("boom"), stint);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "boom");
}

}  // namespace
}  // namespace kivo::telemetryupload
