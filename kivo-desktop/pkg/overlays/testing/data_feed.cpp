// A data server fed with known values, for the stage page's end-to-end test in
// a browser: one recorded stint (speed = 10 t for t = 0..10 s), a comparison
// lap, and live frames at 60 Hz (speed 42.5, throttle 0.25). With
// --comparison the lap is the one the comparison-lap selection picks from the
// stand-in member service, signed in. Prints {"port":…,"token":…} once
// listening and runs until its standard input ends; its recordings and caches
// live in a scratch folder it deletes on the way out.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake-services/fake_services.h"
#include "pkg/base/json.h"
#include "pkg/base/queue.h"
#include "pkg/games/testing/fake_game.h"
#include "pkg/kivotelemetry/fixture.h"
#include "pkg/live/hub.h"
#include "pkg/login/credentials.h"
#include "pkg/login/user_details.h"
#include "pkg/overlays/comparison_selection.h"
#include "pkg/overlays/data_server.h"
#include "pkg/recording/stint_writer.h"
#include "pkg/recording/store.h"
#include "pkg/requests/client.h"

namespace {

using namespace kivo;
namespace fx = kivotelemetry::fixture;

bool RecordStint(recording::Store& store) {
  recording::StintInfo info;
  info.Sim = "iracing";
  info.SessionKey = "e2e";
  info.Source = "ibt";
  info.Channels = {{"speed", channels::Type::kF32}};
  auto writer = store.BeginStint(info);
  if (!writer) return false;
  for (int t = 0; t <= 10; ++t) {
    double v = 10.0 * t;
    if (!(*writer)->Append(t, std::span<const double>(&v, 1))) return false;
  }
  return (*writer)->Close().has_value();
}

overlays::ComparisonLap Lap() {
  std::vector<double> distance, speed;
  for (int i = 0; i < 10; ++i) {
    distance.push_back(i / 10.0);
    speed.push_back(20.0 + i);
  }
  overlays::ComparisonLap lap;
  lap.Id = "e2e-lap";
  lap.Label = "E2E lap";
  lap.LapTime = 90.5;
  lap.Source = "ownLap";
  lap.Telemetry = fx::Blob({fx::MakeChannel<float>("lapDistance", {distance.begin(), distance.end()}, 10),
                            fx::MakeChannel<float>("speed", {speed.begin(), speed.end()}, 10)});
  return lap;
}

using Closure = std::function<void()>;

// Looks its car and track up by their ids, as iRacing does: the stand-in's
// id look-up answers the ids it lists, not any key at all.
class IdKeyedGame final : public games::testing::FakeGame {
 public:
  using FakeGame::FakeGame;
  games::LookupKeys IdLookupKeys(const games::CarTrack& ct) const override {
    return {std::to_string(ct.CarID), std::to_string(ct.TrackID)};
  }
};

// The stand-in services and a signed-in comparison-lap source on them.
struct SignedIn {
  std::unique_ptr<fake::FakeServices> services;
  std::optional<httpclient::Client> short_client, transfer;
  std::shared_ptr<reference::Client> source;
};

std::optional<SignedIn> SignIn() {
  fake::Options options;
  options.fixtures_dir = KIVO_SOURCE_DIR "/tools/fake-services/fixtures";
  auto services = fake::FakeServices::Start(options);
  if (!services) return std::nullopt;
  SignedIn s;
  s.services = std::move(*services);
  httpclient::Options trust;
  trust.ca_pem = s.services->CaPem();
  auto pool = std::make_shared<httpclient::Transport>(trust);
  s.short_client.emplace(pool, std::chrono::seconds(30));
  s.transfer.emplace(pool, std::nullopt);
  auto domains = s.services->Domains();
  auto credentials = std::make_shared<login::MemoryCredentials>();
  (void)credentials->Save({s.services->IssueRefreshToken(), "user-1", "", ""});  // kept in memory: cannot fail
  login::UserDetailsOptions user;
  user.domains = &domains;
  user.client = &*s.short_client;
  user.credentials = credentials;
  auto details = login::LoadUserDetails(user);
  if (!details->SignedIn()) return std::nullopt;
  auto game = std::make_shared<IdKeyedGame>("iracing", "iRacing", 2);
  reference::Client::Options o;
  o.Auth = std::make_shared<requests::Client>(details, &*s.transfer);
  o.Game = [game](std::string_view) -> Result<std::shared_ptr<games::Game>> { return game; };
  o.Http = *s.transfer;
  o.Lookups = *s.short_client;
  s.source = std::make_shared<reference::Client>(domains, std::move(o));
  return s;
}

int Run(const std::filesystem::path& dir, bool comparison) {
  auto store = recording::Store::Open(dir, {});
  if (!store || !RecordStint(**store)) return 1;
  auto hub = live::NewHub();
  live::Session session;
  session.Sim = "iracing";
  session.SessionKey = "e2e";
  session.TrackName = "E2E Raceway";
  session.CarID = 67;
  session.TrackID = 1;
  hub->SetSession(session);
  overlays::DataServer::Options o;
  o.Hub = hub;
  o.Logger = base::NullLogger();
  o.AllowDevOrigins = true;
  o.Recordings = *store;
  overlays::DataServer server(o);
  if (!server.Start()) return 1;
  std::optional<SignedIn> signed_in;
  base::Queue<Closure> posted(256);
  std::unique_ptr<overlays::ComparisonSelection> selection;
  if (comparison) {
    signed_in = SignIn();
    if (!signed_in) return 1;
    overlays::ComparisonSelection::Options so;
    so.Source = signed_in->source;
    so.CacheDir = dir / "comparison-laps";
    so.Show = [&server](std::optional<overlays::ComparisonLap> lap) { server.SetReference(std::move(lap)); };
    so.Post = [&posted](const Context& ctx, Closure fn) {
      posted.Push([ctx, fn = std::move(fn)] {
        if (!ctx.Done()) fn();
      });
    };
    selection = std::make_unique<overlays::ComparisonSelection>(std::move(so));
    selection->SessionChanged(session);
  } else {
    server.SetReference(Lap());
  }
  std::cout << base::DumpJson(nlohmann::json{{"port", server.Port()}, {"token", server.Token()}}) << std::endl;

  std::atomic<bool> done{false};
  std::thread frames([&] {
    live::Frame frame;
    frame.Set(*channels::ByName("speed"), 42.5f);
    frame.Set(*channels::ByName("throttle"), 0.25f);
    for (int i = 0; !done; ++i) {
      frame.SessionTime = 5 + i / 60.0;
      hub->Publish(frame);
      std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
  });
  std::thread input([&] {
    for (std::string line; std::getline(std::cin, line);) {
    }
    posted.Close();
  });
  // This thread is the selection's own task.
  while (auto fn = posted.Pop()) (*fn)();
  if (selection) selection->Stop();
  input.join();
  done = true;
  frames.join();
  server.Stop();
  (*store)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool comparison = argc > 1 && std::string_view(argv[1]) == "--comparison";
  std::string scratch = (std::filesystem::temp_directory_path() / "kivo-data-feed-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return 1;
  int rc = Run(scratch, comparison);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return rc;
}
