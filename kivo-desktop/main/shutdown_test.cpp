// The shutdown hook's order against a live-lap upload the member service
// never answers, as a game's reading thread makes it.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "main/app_events.h"
#include "main/program.h"
#include "pkg/base/testing/bounded_wait.h"
#include "pkg/kivologger/json_lines.h"
#include "pkg/overlays/service.h"
#include "pkg/recording/store.h"
#include "pkg/services/servicehandler/service_handler.h"
#include "pkg/services/setupsync/client.h"
#include "pkg/services/telemetryupload/bindings.h"
#include "pkg/services/telemetryupload/testing/sample_laps.h"
#include "pkg/services/telemetryupload/testing/upload_fixture.h"
#include "webview/single_instance.h"

namespace kivo::main {
namespace {

using namespace std::chrono_literals;
namespace upload = telemetryupload::testing;

class ShutDownTest : public upload::UploadTest {};

// The game's Stop waits for its reading thread, which is in the upload: the
// upload is cancelled before the games are stopped, so quitting does not
// wait for the service.
TEST_F(ShutDownTest, AnUnansweredLiveLapUploadIsCancelledBeforeTheGamesStop) {
  StartClient(false);
  fake::Reply held;
  held.hold_headers = true;
  services_->Script(fake::Service::kMember, std::string(upload::kLapPath), held);
  std::thread reader([this] { iracing_->lap_callbacks[0](upload::FullLap()); });
  iracing_->on_stop = [&reader] {
    if (reader.joinable()) reader.join();
  };
  if (!services_->WaitForRequests(fake::Service::kMember, upload::kLapPath, 1, 30s)) {
    services_->Release();
    reader.join();
    FAIL() << "the live lap was never sent";
  }

  Program p;
  p.games = std::shared_ptr<games::GameHandler>(games_.get(), [](games::GameHandler*) {});
  p.uploads = client_;
  auto [root, cancel] = WithCancel(Context());
  p.root = root;
  p.cancel_root = cancel;
  // The games' clock stands still, so their stop limit never passes: the
  // shutdown ends while the upload is held only if it cancelled it first.
  auto quit = std::async(std::launch::async, [&p] { ShutDown(p); });
  base::testing::AwaitWithin(quit, "the shutdown with the upload held", [this] { services_->Release(); });
  services_->Release();
  EXPECT_FALSE(log_->Has("The games did not stop in time"));
}

}  // namespace
}  // namespace kivo::main
