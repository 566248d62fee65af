// Sim-data look-ups against the loopback stand-in service.
#include "pkg/simdata/lookups.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake-services/fake_services.h"
#include "fake-services/testing/fake_services_test.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/bounded_wait.h"

namespace kivo::simdata {
namespace {

using namespace std::chrono_literals;
using fake::Reply;
using fake::Service;
using Json = nlohmann::json;

// Builds one answer item in the service's JSON form. The look-up picks ids by `type`, so several
// tests pass a `sim` and `id` that differ from what was asked.
Json Item(const char* type, int sim, const char* id, int standard) {
  return {{"type", type}, {"simId", sim}, {"id", id}, {"standardisedId", standard}};
}

// Text that must be JSON, as a value (null when it is not, failing the test).
Json Parsed(std::string_view text) {
  auto json = base::ParseJson(text);
  EXPECT_TRUE(json.has_value()) << text;
  return json.value_or(Json());
}

// A 200 answer holding the items in the given order, which matters because a later item of the
// same type wins. No items gives an empty list under "ids", not a missing field.
Reply Ids(std::vector<Json> items) { return Reply::Json(200, Json{{"ids", items}}); }

// GoogleTest makes a new fixture for each test, so `cache_` starts empty and request counts do not
// depend on which tests ran before.
class SimdataLookupsTest : public fake::testing::FakeServicesTest {
 protected:
  // The metadata test scripts nothing for its first request and relies on the answers in this
  // directory.
  fake::Options ServicesOptions() override {
    fake::Options options;
    options.fixtures_dir = KIVO_SOURCE_DIR "/kivo-desktop/pkg/simdata/testdata/services";
    return options;
  }

  void SetUp() override {
    FakeServicesTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so without this check the
    // client would be built on a half-made fixture.
    if (HasFatalFailure()) return;
    client_.emplace(TrustingTransport(), 30s);
  }

  // Passes the fixture's own client and cache in place of the defaults. With ProcessIdCache() a
  // pair stored by one test would answer another's look-up and spoil its request count.
  Result<StandardIds> Lookup(std::uint16_t sim, std::string_view car, std::string_view track,
                             const Context& ctx = Context()) {
    return StandardisedIds(ctx, *domains_, sim, car, track, *client_, cache_);
  }
  // Counts the "id-lookup" requests received since the test began; a look-up served from the cache
  // leaves the number unchanged.
  std::size_t LookupRequests() const { return services_->Requests(Service::kSimdata, "id-lookup").size(); }
  std::string Url(std::string_view path) const { return services_->Url(Service::kSimdata) + "/" + std::string(path); }

  std::optional<httpclient::Client> client_;
  IdCache cache_;
};

// The first look-up misses and asks the service; the second must be a hit, shown by the request
// count staying at 1.
TEST_F(SimdataLookupsTest, AsksForTheCarThenTheTrackAndKeepsACompletePair) {
  services_->Script(Service::kSimdata, "id-lookup", Ids({Item("car", 2, "67", 12), Item("track", 2, "1", 34)}));
  auto ids = Lookup(2, "67", "1");
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, (StandardIds{12, 34}));

  auto sent = services_->Requests(Service::kSimdata, "id-lookup");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].Header("Authorization").has_value());
  // JSON lists compare in order, so this also fixes that the car comes before the track and that
  // both go in one request.
  EXPECT_EQ(
      Parsed(sent[0].body),
      (Json{{"ids", {{{"type", "car"}, {"simId", 2}, {"id", "67"}}, {{"type", "track"}, {"simId", 2}, {"id", "1"}}}}}));

  auto again = Lookup(2, "67", "1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (StandardIds{12, 34}));
  EXPECT_EQ(LookupRequests(), 1u);
}

// The two replies are used in the order scripted. The first has no track item, so the pair is {9,
// 0} and is not stored; the second look-up therefore asks again, gets {9, 4}, and that pair is
// kept.
TEST_F(SimdataLookupsTest, AnIncompleteAnswerIsReturnedButNotKept) {
  services_->Script(Service::kSimdata, "id-lookup", Ids({Item("car", 3, "Oreca 07", 9)}));
  services_->Script(Service::kSimdata, "id-lookup", Ids({Item("car", 3, "Oreca 07", 9), Item("track", 3, "Spa", 4)}));
  auto first = Lookup(3, "Oreca 07", "Spa");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (StandardIds{9, 0}));
  auto second = Lookup(3, "Oreca 07", "Spa");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (StandardIds{9, 4}));
  EXPECT_EQ(LookupRequests(), 2u);
  EXPECT_EQ(cache_.Find(3, "Oreca 07", "Spa"), (StandardIds{9, 4}));
}

// Of the two car items, 5 and then 6, the last one wins. The track's 8 is taken although its sim
// (7) and key ("other") are not those asked for, so items are matched by type alone.
TEST_F(SimdataLookupsTest, LaterItemsOverrideAndOtherTypesAreIgnored) {
  services_->Script(Service::kSimdata, "id-lookup",
                    Ids({Item("car", 2, "67", 5), Item("series", 2, "x", 99), Item("track", 7, "other", 8),
                         Item("car", 2, "67", 6)}));
  auto ids = Lookup(2, "67", "1");
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  EXPECT_EQ(*ids, (StandardIds{6, 8}));
}

// The sim id is part of the cache key: sims 2 and 3 each miss once with the same car and track
// keys, and the third look-up hits sim 2's entry, making two requests.
TEST_F(SimdataLookupsTest, AnotherSimIsAnotherEntry) {
  services_->SetDefault(Service::kSimdata, "id-lookup", Ids({Item("car", 0, "", 1), Item("track", 0, "", 2)}));
  ASSERT_TRUE(Lookup(2, "67", "1").has_value());
  ASSERT_TRUE(Lookup(3, "67", "1").has_value());
  ASSERT_TRUE(Lookup(2, "67", "1").has_value());
  EXPECT_EQ(LookupRequests(), 2u);
}

// All cases look up the same key. Each one must leave the cache empty, or the next would be
// answered from it and its scripted reply would never be asked for.
TEST_F(SimdataLookupsTest, FailuresAreClearErrorsAndLeaveTheCacheAlone) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  // 70000 is above the 65535 a uint16 holds and must be refused rather than cut down. The
  // oversized body is 16777226 blanks, ten over the limit; its error must be about the size, not
  // about the blanks failing to parse as JSON.
  std::vector<Case> cases = {
      {"status", Reply::Status(500, "oops"), "POST " + Url("id-lookup") + " returned status code 500"},
      {"truncated", Reply::Status(200, R"({"ids": [{"type": "car", "standardisedId": 1)"), "invalid JSON at byte"},
      {"wrong type", Reply::Status(200, R"({"ids": [{"type": "car", "standardisedId": "1"}]})"),
       "cannot read string ids.0.standardisedId into uint16"},
      {"too wide", Reply::Status(200, R"({"ids": [{"type": "car", "standardisedId": 70000}]})"),
       "cannot read number ids.0.standardisedId into uint16"},
      {"not a list", Reply::Status(200, R"({"ids": {"type": "car"}})"), "cannot read object ids into array"},
      {"not an object", Reply::Status(200, R"([1, 2])"), "cannot read array value into object"},
      {"oversized", Reply::Status(200, std::string(kAnswerLimit + 10, ' ')),
       "POST " + Url("id-lookup") + ": the answer is too large (over 16777216 bytes)"},
  };
  for (auto& c : cases) {
    services_->Script(Service::kSimdata, "id-lookup", c.reply);
    auto ids = Lookup(2, "67", "1");
    ASSERT_FALSE(ids.has_value()) << c.name;
    // The expected text may be a part of the message, so a case need not spell out details such as
    // the byte where the JSON broke off.
    EXPECT_NE(ids.error().message().find(c.error), std::string::npos) << c.name << ": " << ids.error().message();
    EXPECT_FALSE(cache_.Find(2, "67", "1").has_value()) << c.name;
  }
}

TEST_F(SimdataLookupsTest, TheCacheLockIsNotHeldAcrossARequest) {
  Reply held = Ids({Item("car", 2, "67", 12), Item("track", 2, "1", 34)});
  // Keeps the answer back until Release(), so both look-ups are still waiting when the cache is
  // used below.
  held.hold_headers = true;
  services_->Script(Service::kSimdata, "id-lookup", held);
  // Scripted twice because both look-ups miss and each sends its own request; concurrent misses
  // for one key are not merged.
  services_->Script(Service::kSimdata, "id-lookup", held);
  auto first = std::async(std::launch::async, [&] { return Lookup(2, "67", "1"); });
  auto second = std::async(std::launch::async, [&] { return Lookup(2, "67", "1"); });
  // Both misses reach the service while neither has an answer; another key is
  // served from the cache meanwhile.
  bool both = services_->WaitForRequests(Service::kSimdata, "id-lookup", 2, 30s);
  // If a waiting look-up held the cache's lock, this Store would block, since the answers are
  // released further down.
  cache_.Store(2, "other", "1", {1, 1});
  EXPECT_EQ(cache_.Find(2, "other", "1"), (StandardIds{1, 1}));
  // Released before `both` is asserted: a future from std::async waits for its thread when
  // destroyed, so leaving the test earlier would stall on the held answers.
  services_->Release();
  ASSERT_TRUE(both);
  ASSERT_TRUE(base::testing::GetWithin(first, "the first lookup").has_value());
  ASSERT_TRUE(base::testing::GetWithin(second, "the second lookup").has_value());
  // Both look-ups have ended and stored the pair, so this one is a hit and the count stays at 2.
  ASSERT_TRUE(Lookup(2, "67", "1").has_value());
  EXPECT_EQ(LookupRequests(), 2u);
}

TEST_F(SimdataLookupsTest, ACanceledContextEndsTheRequest) {
  Reply held = Ids({});
  held.hold_headers = true;
  services_->Script(Service::kSimdata, "id-lookup", held);
  auto [ctx, cancel] = WithCancel(Context());
  // The init-capture gives the thread its own copy of the context under the same name.
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return Lookup(2, "67", "1", ctx); });
  // Cancelling after the request has arrived tests a look-up that is already waiting, not one
  // refused at the start.
  ASSERT_TRUE(services_->WaitForRequests(Service::kSimdata, "id-lookup", 1, 30s));
  cancel();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto ids = pending.get();
  EXPECT_FALSE(ids.has_value());
  services_->Release();
}

TEST_F(SimdataLookupsTest, RacingWeekAndSeason) {
  Json week = {{"season", {{"year", 2026}, {"quarter", 4}, {"name", "2026 Season 4"}}}, {"week", 7}, {"weeks", 12}};
  services_->Script(Service::kSimdata, "racing-week", Reply::Json(200, {{"week", week}}));
  auto got = GetRacingWeek(Context(), *domains_, *client_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Season.Year, 2026);
  EXPECT_EQ(got->Season.Quarter, 4);
  EXPECT_EQ(got->Week, 7);
  EXPECT_EQ(got->Weeks, 12);

  // A scripted reply serves one request, so the same answer is scripted again for the second call.
  services_->Script(Service::kSimdata, "racing-week", Reply::Json(200, {{"week", week}}));
  auto name = GetCurrentSeason(*domains_, *client_);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "2026 Season 4");

  Json nameless = week;
  nameless["season"]["name"] = "";
  // Three ways to have no season: a null week, no "week" field at all, and a week whose season
  // name is empty. All must give the same error.
  for (const Json& answer : {Json{{"week", nullptr}}, Json::object(), Json{{"week", nameless}}}) {
    services_->Script(Service::kSimdata, "racing-week", Reply::Json(200, answer));
    auto unknown = GetCurrentSeason(*domains_, *client_);
    ASSERT_FALSE(unknown.has_value()) << answer;
    EXPECT_EQ(unknown.error().message(), "simdata doesn't know the season");
  }
  // A week of the wrong type is a decoding failure, not an unknown season.
  services_->Script(Service::kSimdata, "racing-week", Reply::Json(200, {{"week", {{"week", "seven"}}}}));
  EXPECT_FALSE(GetRacingWeek(Context(), *domains_, *client_).has_value());
}

// The replies are used in turn: an id, an object without "seasonId", which gives 0 and not an
// error, and a failing status, which does give one.
TEST_F(SimdataLookupsTest, CurrentSeasonId) {
  services_->Script(Service::kSimdata, "get-current-season-id", Reply::Json(200, {{"seasonId", 5012}}));
  services_->Script(Service::kSimdata, "get-current-season-id", Reply::Json(200, Json::object()));
  services_->Script(Service::kSimdata, "get-current-season-id", Reply::Status(503));
  EXPECT_EQ(GetCurrentSeasonId(*domains_, *client_), 5012);
  EXPECT_EQ(GetCurrentSeasonId(*domains_, *client_), 0);
  auto failed = GetCurrentSeasonId(*domains_, *client_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "GET " + Url("get-current-season-id") + " returned status code 503");
}

TEST_F(SimdataLookupsTest, AllMetadataKeyedByDecimalIds) {
  // Bindings keeps a reference to the client, so the client must outlive it; the fixture's does.
  Bindings bindings(*domains_, &*client_);
  auto metadata = bindings.GetAllMetadata();
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message();
  ASSERT_EQ(metadata->Cars.size(), 2u);
  EXPECT_EQ(metadata->Cars.at(132).DisplayName, "BMW M4 GT3");
  EXPECT_EQ(metadata->Tracks.at(1).IracingPath, "limerock full");
  EXPECT_EQ(metadata->Sims.at(3).DisplayName, "Le Mans Ultimate");
  EXPECT_FALSE(services_->Requests(Service::kSimdata, "get-all-metadata").at(0).Header("Authorization"));

  services_->Script(Service::kSimdata, "get-all-metadata", Reply::Status(503));
  auto failed = bindings.GetAllMetadata();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "GET " + Url("get-all-metadata") + " returned status code 503");

  // JSON object keys are text and the maps are keyed by integers. "x1" is not a decimal number, so
  // the whole answer is refused, and the error names the path to the key.
  services_->Script(Service::kSimdata, "get-all-metadata", Reply::Status(200, R"({"cars": {"x1": {"id": 1}}})"));
  auto bad_key = bindings.GetAllMetadata();
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_NE(bad_key.error().message().find("cars.x1"), std::string::npos) << bad_key.error().message();
}

}  // namespace
}  // namespace kivo::simdata
