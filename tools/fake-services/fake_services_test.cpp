#include "fake-services/fake_services.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fake-services/testing/fake_services_test.h"
#include "pkg/base/json.h"
#include "pkg/base/testing/scratch_dir.h"

namespace kivo::fake {
namespace {

// Sets only the URL, so the method stays at the default, which the first test sees recorded as
// GET. Callers that POST overwrite method and body afterwards.
httpclient::Request GetRequest(std::string url) {
  httpclient::Request r;
  r.url = std::move(url);
  return r;
}

class ServicesTest : public testing::FakeServicesTest {
 protected:
  Options ServicesOptions() override {
    // The layout is <fixtures_dir>/<service>/<request path>, so this file answers
    // projects/kivo-desktop-app/latest-versions on the updates service. The folders come first
    // because ofstream does not create them.
    std::filesystem::create_directories(dir_.path() / "updates/projects/kivo-desktop-app");
    std::ofstream(dir_.path() / "updates/projects/kivo-desktop-app/latest-versions")
        << R"({"latestVersion":{"major":1}})";
    Options options;
    options.fixtures_dir = dir_.path().string();
    return options;
  }

  Result<httpclient::Response> Get(Service s, std::string path) {
    httpclient::Client client(TrustingTransport(), std::chrono::seconds(10));
    return client.Do(GetRequest(services_->Url(s) + "/" + path));
  }

  // Used by ServicesOptions(), so the base may call that only once this object is fully
  // constructed.
  base::testing::ScratchDir dir_{"fake-services"};
};

TEST_F(ServicesTest, ScriptedRepliesGoOutInOrderThenTheModelAnswers) {
  // Scripted once, so the first request takes the 503 and the second falls through to the fixture
  // file.
  services_->Script(Service::kUpdates, "projects/kivo-desktop-app/latest-versions",
                    Reply::Status(503, "busy", {{"Retry-After", "7"}}));
  auto first = Get(Service::kUpdates, "projects/kivo-desktop-app/latest-versions");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->headers.Get("Retry-After"), "7");
  EXPECT_EQ(first->body, "busy");

  auto second = Get(Service::kUpdates, "projects/kivo-desktop-app/latest-versions");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, R"({"latestVersion":{"major":1}})");

  // Climbing out of the fixtures folder must end in a 404, not in a file from elsewhere on the
  // disk.
  auto missing = Get(Service::kUpdates, "../../etc/passwd");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);

  // Scripted and file-backed requests are both recorded. The 404 went to another path, so exactly
  // two remain; the assertion also guards the index below.
  auto recorded = services_->Requests(Service::kUpdates, "projects/kivo-desktop-app/latest-versions");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "GET");
}

TEST_F(ServicesTest, ARequestForASimReadsThatSimsOwnAnswerFirst) {
  std::filesystem::create_directories(dir_.path() / "simdata/sim-3");
  std::ofstream(dir_.path() / "simdata/track-layout") << "shared";
  std::ofstream(dir_.path() / "simdata/sim-3/track-layout") << "sim 3";
  // simId=3 selects simdata/sim-3/track-layout; with no sim-2 folder, simId=2 falls back to
  // simdata/track-layout. The value "..%2F.." decodes to "../..", and like an empty or absent id
  // it must give the shared file, not an error.
  const struct {
    std::string query;
    std::string body;
  } cases[] = {
      {"?simId=3&trackId=1", "sim 3"},
      {"?simId=2&trackId=1", "shared"},  // no answer of its own
      {"", "shared"},
      {"?simId=..%2F..&trackId=1", "shared"},  // not a number: never part of a path
      {"?simId=&trackId=1", "shared"},
  };
  for (const auto& c : cases) {
    auto answer = Get(Service::kSimdata, "track-layout" + c.query);
    ASSERT_TRUE(answer.has_value()) << c.query;
    EXPECT_EQ(answer->status, 200) << c.query;
    EXPECT_EQ(answer->body, c.body) << c.query;
  }
}

TEST_F(ServicesTest, ARequestNamingALapReadsThatLapsOwnAnswerFirst) {
  // The first "member" is the service's folder and the second belongs to the request path. A lap's
  // folder sits between them: lapId "lmu-1" reads member/lap-lmu-1/member/get-datapack-telemetry.
  std::filesystem::create_directories(dir_.path() / "member/member");
  std::filesystem::create_directories(dir_.path() / "member/lap-lmu-1/member");
  std::ofstream(dir_.path() / "member/member/get-datapack-telemetry") << "shared";
  std::ofstream(dir_.path() / "member/lap-lmu-1/member/get-datapack-telemetry") << "lap lmu-1";
  // The lap is named in the JSON body, not in the query. A lapId of the wrong type or a body that
  // is not JSON still gets the shared answer with status 200.
  const struct {
    std::string body;
    std::string answer;
  } cases[] = {
      {R"({"datapackId":"dp-1","lapId":"lmu-1","sessionId":"s"})", "lap lmu-1"},
      {R"({"lapId":"demo-lap-1"})", "shared"},    // no answer of its own
      {R"({"lapId":"../lap-lmu-1"})", "shared"},  // not an id: never part of a path
      {R"({"lapId":1})", "shared"},
      {"not json", "shared"},
  };
  httpclient::Client client(TrustingTransport(), std::chrono::seconds(10));
  for (const auto& c : cases) {
    httpclient::Request r = GetRequest(services_->Url(Service::kMember) + "/member/get-datapack-telemetry");
    r.method = "POST";
    r.body = c.body;
    auto answer = client.Do(std::move(r));
    ASSERT_TRUE(answer.has_value()) << c.body;
    EXPECT_EQ(answer->status, 200) << c.body;
    EXPECT_EQ(answer->body, c.answer) << c.body;
  }
}

// The refresh the program makes at its start, against stand-ins started
// again on a kept folder: a kept sign-in stays, one signed out is gone.
TEST(KeptSignIns, ALaterRunAcceptsTheSignInsAnEarlierGaveUntilTheyEnd) {
  base::testing::ScratchDir dir{"fake-services-sign-ins"};
  Options options;
  options.sign_ins_dir = (dir.path() / "sign-ins").string();
  // Gives the HTTP status, or -1 when no answer came. The client is built per call because each
  // run has its own CA.
  auto call = [](FakeServices& services, std::string_view path, const std::string& token) {
    httpclient::Request request = GetRequest(services.Url(Service::kAuth) + "/" + std::string(path));
    request.method = "POST";
    request.body = base::DumpJson(nlohmann::json{{"refreshToken", token}});
    httpclient::Options trusting;
    trusting.ca_pem = services.CaPem();
    httpclient::Client client(std::make_shared<httpclient::Transport>(trusting), std::chrono::seconds(10));
    auto answer = client.Do(request);
    return answer ? answer->status : -1;
  };
  std::string kept, ended;
  {
    // The inner scope destroys this instance before the next starts, so the tokens can reach the
    // later run only through the folder.
    auto first = FakeServices::Start(options);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    kept = (*first)->IssueRefreshToken();
    ended = (*first)->IssueRefreshToken();
  }
  // Start made the missing folder; its mode must be exactly 0700, with no group or other bits.
  EXPECT_EQ(std::filesystem::status(options.sign_ins_dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  {
    auto second = FakeServices::Start(options);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(call(**second, "auth/refresh-token", kept), 200);
    // Shows that this token was still good before the logout, so its 400 in the third run comes
    // from the logout and not from the restart.
    EXPECT_EQ(call(**second, "auth/refresh-token", ended), 200);
    EXPECT_EQ(call(**second, "auth/logout", ended), 200);
  }
  auto third = FakeServices::Start(options);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(call(**third, "auth/refresh-token", kept), 200);
  EXPECT_EQ(call(**third, "auth/refresh-token", ended), 400);
  // A token that was never issued is refused, so the 200 for the kept one means it was recognised.
  EXPECT_EQ(call(**third, "auth/refresh-token", std::string(48, 'a')), 400);

  // A folder others may write is refused.
  std::filesystem::permissions(options.sign_ins_dir, std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  // Ports are left at 0, so the third instance, still running, cannot cause this failure through a
  // port clash.
  EXPECT_FALSE(FakeServices::Start(options).has_value());
}

// The stand-in's own fixtures: each car and track its own ids, and what no
// entry names is left out.
TEST(IdLookup, EachCarAndTrackGetsItsOwnIds) {
  Options options;
  options.fixtures_dir = KIVO_DEFAULT_FIXTURES;
  auto services = FakeServices::Start(options);
  ASSERT_TRUE(services.has_value());
  httpclient::Options trusting;
  trusting.ca_pem = (*services)->CaPem();
  httpclient::Client client(std::make_shared<httpclient::Transport>(trusting), std::chrono::seconds(10));
  // Null JSON stands for a missing answer, a status other than 200 or a body that does not parse.
  auto ask = [&](const nlohmann::json& ids) {
    httpclient::Request request = GetRequest((*services)->Url(Service::kSimdata) + "/id-lookup");
    request.method = "POST";
    request.body = base::DumpJson(nlohmann::json{{"ids", ids}});
    auto answer = client.Do(request);
    if (!answer || answer->status != 200) return nlohmann::json();
    return base::ParseJson(answer->body).value_or(nlohmann::json());
  };
  auto car = [](int sim, std::string id) { return nlohmann::json{{"type", "car"}, {"simId", sim}, {"id", id}}; };
  auto track = [](int sim, std::string id) { return nlohmann::json{{"type", "track"}, {"simId", sim}, {"id", id}}; };
  // Keeps the answer's order, so the comparisons below check order as well as values.
  auto ids = [](const nlohmann::json& answer) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& item : answer["ids"]) out.emplace_back(item["id"], item["standardisedId"]);
    return out;
  };
  using Ids = std::vector<std::pair<std::string, int>>;
  // The braces become a JSON array because their elements are objects. Different tracks may share
  // one id: 403 here and 1 in the next call both give 1.
  EXPECT_EQ(ids(ask({car(2, "161"), track(2, "403")})), (Ids{{"161", 161}, {"403", 1}}));
  EXPECT_EQ(ids(ask({car(2, "67"), track(2, "1")})), (Ids{{"67", 67}, {"1", 1}}));
  // An unknown car is dropped without failing the request or losing the track beside it.
  EXPECT_EQ(ids(ask({car(2, "999"), track(2, "1")})), (Ids{{"1", 1}}));
  // Car 67 is known for sim 2 but not for sim 1, so the sim is part of the key. The malformed item
  // is skipped too, leaving an empty list.
  EXPECT_EQ(ids(ask({car(1, "67"), {{"type", 5}}})), Ids{});
}

// The request carries no Authorization header, so it must stop at 401.
TEST_F(ServicesTest, UserServiceWantsAnIssuedIdToken) {
  auto refused = Get(Service::kUser, "account/is-admin");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
}

TEST_F(ServicesTest, AnUntrustedClientIsRefused) {
  // This transport is not given the run's CA, so certificate checking fails before any HTTP is
  // exchanged. Hence there is no response at all, and the path requested does not matter.
  auto plain = std::make_shared<httpclient::Transport>();
  httpclient::Client client(plain, std::chrono::seconds(10));
  auto answer = client.Do(GetRequest(services_->Url(Service::kAuth) + "/auth/logout"));
  EXPECT_FALSE(answer.has_value());
}

}  // namespace
}  // namespace kivo::fake
