// A data server fed with known values, for the stage page's end-to-end test in
// a browser: one recorded stint (speed = 10 t for t = 0..10 s), a comparison
// lap, and live frames at 60 Hz (speed 42.5, throttle 0.25). Prints
// {"port":…,"token":…} once listening and runs until its standard input ends;
// its recordings live in a scratch folder it deletes on the way out.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/kivotelemetry/fixture.h"
#include "pkg/live/hub.h"
#include "pkg/overlays/data_server.h"
#include "pkg/recording/stint_writer.h"
#include "pkg/recording/store.h"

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

int Run(const std::filesystem::path& dir) {
  auto store = recording::Store::Open(dir, {});
  if (!store || !RecordStint(**store)) return 1;
  auto hub = live::NewHub();
  live::Session session;
  session.Sim = "iracing";
  session.SessionKey = "e2e";
  session.TrackName = "E2E Raceway";
  hub->SetSession(session);
  overlays::DataServer::Options o;
  o.Hub = hub;
  o.Logger = base::NullLogger();
  o.AllowDevOrigins = true;
  o.Recordings = *store;
  overlays::DataServer server(o);
  if (!server.Start()) return 1;
  server.SetReference(Lap());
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
  for (std::string line; std::getline(std::cin, line);) {
  }
  done = true;
  frames.join();
  server.Stop();
  (*store)->Close();
  return 0;
}

}  // namespace

int main() {
  std::string scratch = (std::filesystem::temp_directory_path() / "kivo-data-feed-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return 1;
  int rc = Run(scratch);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return rc;
}
