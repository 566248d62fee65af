// The comparison-lap client against the loopback stand-in services, signed in.
#include "pkg/reference/client.h"

#include <gtest/gtest.h>

#include "fake-services/fake_services.h"
#include "fake-services/testing/signed_in_test.h"
#include "pkg/base/json.h"
#include "pkg/games/testing/fake_game.h"
#include "pkg/reference/cache.h"
#include "pkg/reference/prepare.h"
#include "pkg/requests/client.h"

namespace kivo::reference {
namespace {

using fake::Reply;
using fake::Service;
using Json = nlohmann::json;

// Runs a real Client against scripted member and simdata services. A test scripts a reply for a
// path, calls the client, then reads the recorded request back with Sent.
class ComparisonClientTest : public fake::testing::SignedInTest {
 protected:
  fake::Options ServicesOptions() override {
    auto options = SignedInTest::ServicesOptions();
    // Paths a test doesn't script are answered from these fixtures, which the demo lap test at the
    // end relies on.
    options.fixtures_dir = KIVO_SOURCE_DIR "/tools/fake-services/fixtures";
    return options;
  }
  void SetUp() override {
    SignedInTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below could dereference members that were not set up.
    if (HasFatalFailure()) return;
    auth_ = std::make_shared<requests::Client>(user_, &*transfer_, &clock_);
    client_.emplace(*domains_, Options(auth_));
  }
  // Takes the auth client as an argument so the signed-out test can swap it and keep everything
  // else. Inside the fixture this method hides the type's short name, hence Client::Options.
  Client::Options Options(std::shared_ptr<const requests::Client> auth) {
    Client::Options o;
    o.Auth = std::move(auth);
    // Captures the fixture to search games_, and fails for a sim that isn't there, which KeyFor
    // has to turn into kNotForThisSim.
    o.Game = [this](std::string_view sim) -> Result<std::shared_ptr<games::Game>> {
      for (const auto& g : games_)
        if (g->GetId() == sim) return g;
      return Fail("Game '" + std::string(sim) + "' not found");
    };
    o.Http = *transfer_;
    o.Lookups = *short_;
    // A cache per test instead of the process's, so ids learned in one test can't answer a look-up
    // in another.
    o.Ids = &ids_;
    return o;
  }
  void Script(std::string path, Reply reply) { services_->Script(Service::kMember, std::move(path), std::move(reply)); }
  std::vector<fake::RecordedRequest> Sent(std::string_view path) const {
    return services_->Requests(Service::kMember, path);
  }

  // "nosim" is found by the look-up but has sim id 0, which covers KeyFor's other way to refuse.
  // These games and the id cache are declared before client_, so they outlive it.
  std::vector<std::shared_ptr<games::Game>> games_{std::make_shared<games::testing::FakeGame>("iracing", "iRacing", 1),
                                                   std::make_shared<games::testing::FakeGame>("nosim", "No sim", 0)};
  simdata::IdCache ids_;
  std::shared_ptr<requests::Client> auth_;
  std::optional<Client> client_;
  // Sim 1, car 145, track 219: the ids the scripted look-up gives in the key test.
  const Key key_{1, 145, 219};
};

TEST_F(ComparisonClientTest, DatapackLapsAreListedWithTheirSource) {
  // The first lap names no source and should get the default; the second names one that should
  // survive.
  Script("member/get-reference-laps", Reply::Json(200, {{"laps",
                                                         {{{"lapId", "a"}, {"datapackName", "W3"}, {"lapTime", 90.5}},
                                                          {{"lapId", "b"}, {"source", "coach"}, {"lapTime", 91}}}}}));
  auto laps = client_->Find(Context(), key_);
  ASSERT_TRUE(laps) << laps.error().message();
  ASSERT_EQ(laps->size(), 2u);
  EXPECT_EQ((*laps)[0].Source, "tilvDatapack");
  EXPECT_EQ((*laps)[1].Source, "coach");
  auto sent = Sent("member/get-reference-laps").at(0);
  // Car 145, sim 1 and track 219 land under their own names, which would show up two swapped ids.
  EXPECT_EQ(sent.query, "carId=145&simId=1&trackId=219");
  EXPECT_TRUE(sent.Header("Authorization").has_value());

  Script("member/get-reference-laps", Reply::Json(200, {{"laps", nullptr}}));
  // The fallback holds one lap, so a failed call gives size 1 and can't pass for an empty list.
  EXPECT_EQ(client_->Find(Context(), key_).value_or(std::vector<Candidate>(1)).size(), 0u);
}

TEST_F(ComparisonClientTest, ListingFailuresSayWhat) {
  struct Case {
    Reply reply;
    bool own;
    std::string message;
  };
  // A refusal with an unreadable body keeps the plain message without a colon. The datapack
  // listing treats 404 as an error, unlike the own listing. An empty message means that some error
  // is expected but its text isn't checked.
  const Case cases[] = {
      {Reply::Json(403, {{"error", "no datapack"}}), false,
       "the account doesn't have access to these comparison laps: no datapack"},
      {Reply::Status(403, "<html>"), false, "the account doesn't have access to these comparison laps"},
      {Reply::Json(404, {}), false, "listing comparison laps: status 404"},
      {Reply::Status(200, "{not json"), false, ""},
      {Reply::Json(500, {}), true, "listing your laps: status 500"},
  };
  for (const auto& c : cases) {
    Script(c.own ? "member/get-own-reference-laps" : "member/get-reference-laps", c.reply);
    auto got = c.own ? client_->FindOwn(Context(), key_) : client_->Find(Context(), key_);
    ASSERT_FALSE(got) << c.message;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
    if (c.reply.status == 403) {
      // The typed detail has to be there even when the server gave no readable reason.
      EXPECT_NE(As<NoAccess>(got.error()), nullptr);
    }
  }
}

TEST_F(ComparisonClientTest, OwnLapsAreAlwaysOwnAndA404IsNone) {
  // The service claims "coach" as the source, yet the lap has to come out as own, seen here
  // through the "own-" prefix.
  Script("member/get-own-reference-laps", Reply::Json(200, {{"laps", {{{"lapId", "x"}, {"source", "coach"}}}}}));
  auto laps = client_->FindOwn(Context(), key_);
  ASSERT_TRUE(laps) << laps.error().message();
  ASSERT_EQ(laps->size(), 1u);
  EXPECT_EQ((*laps)[0].ID(), "own-x");
  Script("member/get-own-reference-laps", Reply::Json(404, {}));
  auto none = client_->FindOwn(Context(), key_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ComparisonClientTest, DownloadsSendTheListedFieldsAndTellAGoneLap) {
  Candidate pack;
  pack.LapID = "L1";
  pack.DatapackID = "D1";
  pack.SessionID = "S1";
  pack.StartDate = 10;
  pack.EndDate = 20;
  // The length is given because the body holds a zero byte, at which a plain C string would end.
  // The bytes have to arrive unchanged.
  Script("member/get-datapack-telemetry", Reply::Status(200, std::string("\x01\x00\x02", 3)));
  auto bytes = client_->Download(Context(), pack);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{1, 0, 2}));
  auto sent = Sent("member/get-datapack-telemetry").at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  // The keys are in alphabetical order, so the body can be compared as text.
  EXPECT_EQ(sent.body, R"({"datapackId":"D1","endDate":20,"lapId":"L1","sessionId":"S1","startDate":10})");

  // The copy still carries a datapack id and dates; the expected body below shows that they are
  // not sent for an own lap.
  Candidate own = pack;
  own.Source = "ownLap";
  Script("member/get-user-telemetry", Reply::Status(200, "x"));
  ASSERT_TRUE(client_->Download(Context(), own));
  EXPECT_EQ(Sent("member/get-user-telemetry").at(0).body, R"({"lapId":"L1","sessionId":"S1"})");

  for (int status : {404, 410}) {
    Script("member/get-datapack-telemetry", Reply::Status(status));
    auto gone = client_->Download(Context(), pack);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(Is(gone.error(), kLapGone)) << status;
  }
  Script("member/get-datapack-telemetry", Reply::Status(502));
  // Any other failing status keeps its number in the message and isn't reported as a lap that is
  // gone.
  EXPECT_EQ(client_->Download(Context(), pack).error().message(), "downloading the comparison lap: status 502");
}

TEST_F(ComparisonClientTest, KeysNeedASimAndKnownIds) {
  live::Session session;
  session.Sim = "iracing";
  session.CarID = 67;
  session.CarName = "Car";
  session.TrackID = 1;
  session.TrackName = "Track";
  // Builds a look-up answer that maps the session's car and track, identified as "67/Car" and
  // "1/Track", to the given standardised ids.
  auto ids = [](int car, int track) {
    return Reply::Json(200, Json{{"ids",
                                  {{{"type", "car"}, {"simId", 1}, {"id", "67/Car"}, {"standardisedId", car}},
                                   {{"type", "track"}, {"simId", 1}, {"id", "1/Track"}, {"standardisedId", track}}}}});
  };
  // The car is known but the track comes back as 0, and one unknown part is enough to refuse the
  // key.
  services_->Script(Service::kSimdata, "id-lookup", ids(145, 0));
  auto unknown = client_->KeyFor(Context(), session);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), kUnknownCarOrTrack));
  // The same session asks again through the same id cache, so the earlier 0 must not stick once
  // the service knows the track.
  services_->Script(Service::kSimdata, "id-lookup", ids(145, 219));
  auto key = client_->KeyFor(Context(), session);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, key_);
  // One sim is listed with id 0, the other isn't listed at all; both have to end in the same
  // sentinel.
  for (std::string sim : {"nosim", "rf2"}) {
    session.Sim = sim;
    auto none = client_->KeyFor(Context(), session);
    ASSERT_FALSE(none);
    EXPECT_TRUE(Is(none.error(), kNotForThisSim)) << sim;
  }
}

TEST_F(ComparisonClientTest, SignedOutListingsFailWithTheClientsError) {
  // No user is given to the auth client. Its error has to come through Send, List and Find
  // unchanged for Is to match it.
  Client signed_out(*domains_, Options(std::make_shared<requests::Client>(nullptr, &*transfer_, &clock_)));
  auto laps = signed_out.Find(Context(), key_);
  ASSERT_FALSE(laps);
  EXPECT_TRUE(Is(laps.error(), requests::kNotSignedIn));
}

// Follows one lap the whole way, from listing through download to Prepare, with replies from the
// fixtures instead of scripts.
TEST_F(ComparisonClientTest, TheStandInsDemoLapListsDownloadsAndPrepares) {
  auto laps = client_->Find(Context(), key_);
  ASSERT_TRUE(laps) << laps.error().message();
  ASSERT_EQ(laps->size(), 1u);
  const auto& lap = laps->front();
  EXPECT_EQ(lap.SourceName(), "tilvDatapack");
  // The id names the cache file, so a listed lap has to have one the cache accepts.
  EXPECT_TRUE(Cache::UsableId(lap.ID()));
  auto own = client_->FindOwn(Context(), key_);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->empty());
  auto bytes = client_->Download(Context(), lap);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto prepared = Prepare(lap, *bytes);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->Label, "Demo datapack \u00b7 0:59.915");
}

}  // namespace
}  // namespace kivo::reference
