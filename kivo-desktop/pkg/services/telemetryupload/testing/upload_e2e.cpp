// The upload service end to end, for upload_e2e_check.py: a store with a
// recorded stint, the stand-in member service, and three runs of the
// service. Writes every lap and session-file body the member service received,
// the values the stint recorded, and the request counts of each run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake-services/fake_services.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/games/game_handler.h"
#include "pkg/games/testing/fake_game.h"
#include "pkg/login/credentials.h"
#include "pkg/login/user_details.h"
#include "pkg/recording/stint_writer.h"
#include "pkg/services/telemetryupload/client.h"

namespace {

using namespace kivo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fake service files requests under these paths, and both the replies set up in Main and the
// counts in the summary use them.
constexpr std::string_view kLapPath = "member/telemetry/v2/upload";
constexpr std::string_view kFilesPath = "member/telemetry/v2/upload-session-files";
constexpr int kSamplesPerLap = 4;

// Every upload is switched on for good: the setters report success and change nothing.
class Switches final : public telemetryupload::Settings {
 public:
  bool GetUploadTelemetry() const override { return true; }
  bool GetUploadSetups() const override { return true; }
  bool GetUploadLapfiles() const override { return true; }
  Result<void> SetUploadTelemetry(bool) override { return {}; }
  Result<void> SetUploadSetups(bool) override { return {}; }
  Result<void> SetUploadLapfiles(bool) override { return {}; }
};

// The recorded value of channel `c` at sample `i`: exact in 32-bit floats.
double Value(std::size_t c, int i) {
  switch (c) {
    case 0:  // lap
      // Whole-number division: samples 0 to 3 are lap 1, 4 to 7 lap 2, and so on.
      return 1 + i / kSamplesPerLap;
    case 1:  // speed
      return 20.0 + 1.5 * i;
    case 2:  // throttle
      return (i % 4) * 0.25;
    case 3:  // latitude
      // The coordinates are recorded as kF64, so these small steps need not fit a 32-bit float.
      return 41.9 + i * 0.0001;
    default:  // longitude
      return -73.38 - i * 0.0001;
  }
}

// The position in this list is the channel index Value takes, and Record declares its channels in
// the same order. Change all three together.
const std::vector<std::string> kChannels = {"lap", "speed", "throttle", "latitude", "longitude"};

// Returns true so that it can stand in a condition: `!result && Fails(...)` prints the message
// only on failure and then lets the branch return.
bool Fails(const char* what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  return true;
}

// Bounded poll in real time.
bool Eventually(const std::function<bool()>& done) {
  // Measured on the steady clock, because the service's own clock is a FakeClock that moves only
  // when the program advances it.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// What one run of the service needs, shared by all runs. Much of it is held by reference, and the
// client gets the address of `switches`, so a Run has to outlive the clients it starts.
struct Run {
  fake::FakeServices& services;
  base::FakeClock& clock;
  std::shared_ptr<login::UserDetails> user;
  const httpclient::Client& transfer;
  const httpclient::Client& lookups;
  games::GameHandler& games;
  std::shared_ptr<recording::Store> store;
  fs::path cache;
  Switches switches;

  // Each call makes a new client over the same store and cache folder, as a restart of the program
  // would, so what an earlier run left on disk is there for the next.
  std::shared_ptr<telemetryupload::Client> Start() {
    auto client = telemetryupload::NewTelemetryUploadClient({.Logger = base::NullLogger(),
                                                             .UserDetails = user,
                                                             .Games = &games,
                                                             .Domains = services.Domains(),
                                                             .Recordings = store,
                                                             .SignedIn = [] { return std::string("user-1"); },
                                                             .CacheDir = cache,
                                                             .Settings = &switches,
                                                             .Clock = &clock,
                                                             .Transfer = &transfer,
                                                             .Lookups = &lookups});
    client->Start();
    return client;
  }
  bool Becomes(telemetryupload::Client& client, const std::string& state, std::int64_t waiting) {
    // The state and the count; the cause and the hold's end are another test's.
    const auto matches = [&] {
      // State and count come from one snapshot, so they belong to the same moment.
      const telemetryupload::Status got = client.GetStatus();
      return got.State == state && got.Waiting == waiting;
    };
    if (Eventually(matches)) return true;
    std::fprintf(stderr, "status %s %lld, wanted %s %lld\n", client.GetStatus().State.c_str(),
                 static_cast<long long>(client.GetStatus().Waiting), state.c_str(), static_cast<long long>(waiting));
    return false;
  }
  // Counts the requests of all runs so far, since the service's list is not cleared between them.
  std::size_t Laps() const { return services.Requests(fake::Service::kMember, kLapPath).size(); }
};

// Records one closed stint of `laps` laps at 60 samples a second. On failure the result is an
// empty StintInfo, which the caller can tell by its empty ID.
recording::StintInfo Record(recording::Store& store, base::FakeClock& clock, const std::string& key, int laps,
                            std::vector<recording::AttachedFile> files) {
  recording::StintInfo info;
  info.Sim = "iracing";
  info.SessionKey = key;
  info.Source = "ibt";
  info.CarName = "Car";
  info.TrackName = "Track";
  info.Channels = {{"lap", channels::Type::kI32},
                   {"speed", channels::Type::kF32},
                   {"throttle", channels::Type::kF32},
                   {"latitude", channels::Type::kF64},
                   {"longitude", channels::Type::kF64}};
  // Moves the clock on before each stint, so no two begin at the same time. Calls made during a
  // hold also use up one second of it.
  clock.Advance(1s);
  auto writer = store.BeginStint(std::move(info));
  if (!writer) return {};
  std::vector<double> row(kChannels.size());
  for (int i = 0; i < laps * kSamplesPerLap; ++i) {
    for (std::size_t c = 0; c < row.size(); ++c) row[c] = Value(c, i);
    if (!(*writer)->Append(i / 60.0, row)) return {};
  }
  // Files have to be attached while the writer is still open.
  for (auto& f : files) (*writer)->Attach(std::move(f));
  if (!(*writer)->Close()) return {};
  return (*writer)->Info();
}

// Numbers the bodies in the order they arrived: lap0.bin, lap1.bin and so on. It takes every
// request up to now, so the moment of the call decides which runs are included.
bool WriteBodies(const fake::FakeServices& services, std::string_view path, const fs::path& folder,
                 std::string_view prefix) {
  fs::create_directories(folder);
  int n = 0;
  for (const auto& r : services.Requests(fake::Service::kMember, path)) {
    const fs::path file = folder / (std::string(prefix) + std::to_string(n++) + ".bin");
    if (!base::WriteFileInPlace(file, std::span(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size())))
      return false;
  }
  return true;
}

// Sets up the services, the signed-in user, the store and one game, then makes three runs: a first
// upload, a restart with nothing new, and a pass stopped by a 503. Nothing is judged here beyond
// reaching the expected states; the counts and values go to summary.json. Returns 1 on the first
// failure.
int Main(const fs::path& out, const fs::path& work) {
  base::FakeClock clock;
  clock.SetWallTime(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  fake::Options options;
  // The services share the program's clock, so both sides agree on the time after each Advance.
  options.now = [&clock] { return clock.WallNow(); };
  auto started = fake::FakeServices::Start(options);
  if (!started && Fails("fake services", started.error())) return 1;
  fake::FakeServices& services = **started;
  services.SetDefault(fake::Service::kMember, std::string(kLapPath), fake::Reply::Status(200));
  services.SetDefault(fake::Service::kMember, std::string(kFilesPath), fake::Reply::Status(200));
  // simId 2 is also the number given to the FakeGame below, whose name "iracing" is the Sim that
  // Record writes.
  services.SetDefault(
      fake::Service::kSimdata, "id-lookup",
      fake::Reply::Json(200, {{"ids",
                               {{{"type", "car"}, {"simId", 2}, {"id", "x"}, {"standardisedId", 67}},
                                {{"type", "track"}, {"simId", 2}, {"id", "y"}, {"standardisedId", 1}}}}}));

  httpclient::Options trusting;
  // The fake services bring their own certificate authority, which has to be trusted for the
  // connections to succeed.
  trusting.ca_pem = services.CaPem();
  auto pool = std::make_shared<httpclient::Transport>(trusting);
  // Both clients use one pool. Lookups and the sign-in get a limit of 30 seconds; the transfers
  // get none.
  const httpclient::Client short_client(pool, 30s);
  const httpclient::Client transfer(pool, std::nullopt);
  auto credentials = std::make_shared<login::MemoryCredentials>();
  // A token that did not save fails the sign-in the run checks.
  (void)credentials->Save({services.IssueRefreshToken(), "user-1", "", ""});
  // Kept in a variable because the options take its address.
  const domains::Manager domains = services.Domains();
  login::UserDetailsOptions user_options;
  user_options.domains = &domains;
  user_options.client = &short_client;
  user_options.credentials = credentials;
  user_options.clock = &clock;
  auto user = login::LoadUserDetails(user_options);
  if (!user->SignedIn()) return std::fprintf(stderr, "not signed in\n"), 1;

  recording::Options store_options;
  store_options.Clock = &clock;
  // The same user as in the credentials and in the client's SignedIn.
  store_options.Identity = [] { return std::pair<std::string, bool>("user-1", true); };
  auto store = recording::Store::Open(work / "recordings", std::move(store_options));
  if (!store && Fails("store", store.error())) return 1;
  (*store)->Prune();

  // The games have a clock of their own, so the advances that end the hold do not reach them.
  base::FakeClock games_clock;
  games::HandlerOptions handler_options;
  handler_options.clock = &games_clock;
  games::GameHandler games(base::NullLogger(), std::move(handler_options));
  games.AddGame(std::make_shared<games::testing::FakeGame>("iracing", "iRacing", 2));

  // Three laps of four samples, with one setup and one lap file, so both upload paths are used.
  const recording::StintInfo stint =
      Record(**store, clock, "e2e-session", 3,
             {{1, 0, "race.sto", "Race", R"({"wing":4})", {1, 2, 3}}, {2, 0, "fast.blap", "Fast lap", "", {9, 9}}});
  if (stint.ID.empty()) return std::fprintf(stderr, "recording failed\n"), 1;

  Run run{services, clock, user, transfer, short_client, games, *store, work / "cache", {}};
  fs::create_directories(run.cache);
  nlohmann::json summary;
  {
    // The client is stopped and released within its block, so two never work on the same cache
    // folder.
    auto client = run.Start();
    if (!run.Becomes(*client, "upToDate", 0)) return 1;
    client->Stop();
  }
  summary["first"] = {{"laps", run.Laps()}, {"files", services.Requests(fake::Service::kMember, kFilesPath).size()}};
  // Written before the later runs, so the folders hold only what the first run sent.
  if (!WriteBodies(services, kLapPath, out / "laps", "lap") ||
      !WriteBodies(services, kFilesPath, out / "files", "file"))
    return 1;
  {
    auto client = run.Start();
    if (!run.Becomes(*client, "upToDate", 0)) return 1;
    client->Stop();
  }
  // The count runs on from the first run, so an equal number means that no lap was sent again.
  summary["second"] = {{"laps", run.Laps()}};

  // A 503 with Retry-After met mid-pass: nothing more until the hold ends.
  for (const char* key : {"hold-1", "hold-2", "hold-3"}) Record(**store, clock, key, 1, {});
  // Meets the first lap request of the next run; the 200 set as default answers once the hold is
  // over.
  services.Script(fake::Service::kMember, std::string(kLapPath),
                  fake::Reply::Status(503, "", {{"Retry-After", "120"}}));
  {
    auto client = run.Start();
    // Three stints of one lap each are waiting, the refused one included.
    if (!run.Becomes(*client, "retrying", 3)) return 1;
    summary["held"] = {{"laps", run.Laps()}};
    clock.Advance(60s);
    // A new recording in the middle of the hold must raise the count to 4 without causing a
    // request. Recording it advances the clock by one more second, so 61 of the 120 have passed.
    Record(**store, clock, "hold-4", 1, {});
    if (!run.Becomes(*client, "retrying", 4)) return 1;
    summary["stillHeld"] = {{"laps", run.Laps()}};
    // 61 + 60 = 121 seconds, just past the end of the hold.
    clock.Advance(60s);
    if (!run.Becomes(*client, "upToDate", 0)) return 1;
    summary["afterHold"] = {{"laps", run.Laps()}};
    client->Stop();
  }

  nlohmann::json expected = nlohmann::json::array();
  for (int lap = 0; lap < 3; ++lap) {
    nlohmann::json values;
    // Starts at 1 because channel 0 is the lap number, which the entry already has as "number".
    for (std::size_t c = 1; c < kChannels.size(); ++c) {
      // Lap index 1 covers samples 4 to 7, so its speeds are 26, 27.5, 29 and 30.5.
      for (int i = lap * kSamplesPerLap; i < (lap + 1) * kSamplesPerLap; ++i)
        values[kChannels[c]].push_back(Value(c, i));
    }
    expected.push_back({{"number", lap + 1}, {"values", values}});
  }
  summary["session"] = stint.SessionKey;
  summary["laps"] = expected;
  // The file writer takes bytes, so the text is copied into a byte vector first.
  if (!base::WriteFileInPlace(out / "summary.json", [&] {
        const std::string text = base::DumpJson(summary);
        return std::vector<std::uint8_t>(text.begin(), text.end());
      }()))
    return 1;
  games.Stop();
  services.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong call exits with 2, which keeps it apart from the 1 of a failed run.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <output folder> <work folder>\n", argv[0]);
    return 2;
  }
  return Main(argv[1], argv[2]);
}
