// The telemetry upload service over a real recording store, a real game
// handler with test games, and the stand-in member service with a user
// signed in. Header-only, for tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake-services/fake_services.h"
#include "fake-services/testing/signed_in_test.h"
#include "pkg/base/mutex.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/games/game_handler.h"
#include "pkg/games/testing/fake_game.h"
#include "pkg/recording/testing/fixture.h"
#include "pkg/services/telemetryupload/client.h"

namespace kivo::telemetryupload::testing {

inline constexpr std::string_view kLapPath = "member/telemetry/v2/upload";
inline constexpr std::string_view kFilesPath = "member/telemetry/v2/upload-session-files";

// Switches in memory; a set fails while `fail` is on.
class MemorySettings final : public Settings {
 public:
  // Each getter reads its atomic afresh, so a test can flip a switch while a client runs and the
  // next read sees it.
  bool GetUploadTelemetry() const override { return telemetry; }
  bool GetUploadSetups() const override { return setups; }
  bool GetUploadLapfiles() const override { return lapfiles; }
  Result<void> SetUploadTelemetry(bool on) override { return Set(telemetry, on); }
  Result<void> SetUploadSetups(bool on) override { return Set(setups, on); }
  Result<void> SetUploadLapfiles(bool on) override { return Set(lapfiles, on); }

  std::atomic<bool> telemetry{true};
  std::atomic<bool> setups{true};
  std::atomic<bool> lapfiles{true};
  std::atomic<bool> fail{false};

 private:
  // All three setters come through here, so `fail` stops each of them alike. The check comes
  // before the store: a failed set leaves the switch at its old value.
  Result<void> Set(std::atomic<bool>& value, bool on) {
    if (fail) return Fail("settings.json: disk full");
    value = on;
    return {};
  }
};

// A game that keeps the live callbacks it is given and imports by a script.
class UploadGame final : public games::testing::FakeGame {
 public:
  using FakeGame::FakeGame;
  // Callbacks are kept in the order they were registered, so a test can call one itself to play
  // the part of the running game.
  void RegisterLapCallback(games::LapCallback callback) override { lap_callbacks.push_back(std::move(callback)); }
  void RegisterSessionFilesCallback(games::SessionFilesCallback callback) override {
    files_callbacks.push_back(std::move(callback));
  }
  Result<void> ImportTelemetryFile(const std::string& path) override {
    // The path is noted before the result is returned, so an import scripted to fail shows up in
    // `imported` too.
    imported.push_back(path);
    return import_result;
  }

  std::vector<games::LapCallback> lap_callbacks;
  std::vector<games::SessionFilesCallback> files_callbacks;
  std::vector<std::string> imported;
  // Starts as success. An error assigned here is returned by each later import until a test
  // changes it.
  Result<void> import_result;
};

// Keeps every event sent to the main window.
class RecordingEmitter final : public activitylog::Emitter {
 public:
  void Emit(std::string_view event, const nlohmann::ordered_json& data) override {
    std::lock_guard lock(mu_);
    // The name is copied into a string of its own, because the view may not outlive the call.
    events_.emplace_back(std::string(event), data);
  }
  // Copies the matches out under the lock in the order they were sent, so the caller can walk them
  // while another thread goes on emitting.
  std::vector<nlohmann::ordered_json> Named(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [name, data] : events_) {
      if (name == event) out.push_back(data);
    }
    return out;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_ KIVO_GUARDED_BY(mu_);
};

// Builds everything around the client but not the client itself, so a test can record stints, flip
// settings or change replies first. StartClient then creates and starts it. `clock_`, `services_`,
// `user_`, `domains_` and `transfer_` are not declared here and come from the base fixture.
class UploadTest : public fake::testing::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the setup would go on with half-built members.
    if (HasFatalFailure()) return;
    recording::Options opts;
    // The store and the client share `clock_`, so one Advance moves both.
    opts.Clock = &clock_;
    // The recorder is looked up at each call rather than captured once, so SetRecorder also
    // affects a store that is already open.
    opts.Identity = [this] { return std::pair<std::string, bool>(Recorder(), true); };
    auto store = recording::Store::Open(dir_.path() / "recordings", std::move(opts));
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    store_->Prune();
    games::HandlerOptions handler;
    // The game handler has a clock of its own, so advancing `clock_` to trigger an upload pass
    // doesn't move the handler's time.
    handler.clock = &games_clock_;
    games_ = std::make_unique<games::GameHandler>(log_, std::move(handler));
    // The fixture keeps its share of the game, which is how a test reaches the callbacks and
    // imports it collects.
    games_->AddGame(iracing_);
    // Uploads succeed unless a test sets another reply.
    services_->SetDefault(fake::Service::kMember, std::string(kLapPath), fake::Reply::Status(200));
    services_->SetDefault(fake::Service::kMember, std::string(kFilesPath), fake::Reply::Status(200));
    // The answer uses simId 2, the id `iracing_` is built with, and gives 67 for the car and 1 for
    // the track.
    services_->SetDefault(
        fake::Service::kSimdata, "id-lookup",
        fake::Reply::Json(200, {{"ids",
                                 {{{"type", "car"}, {"simId", 2}, {"id", "x"}, {"standardisedId", 67}},
                                  {{"type", "track"}, {"simId", 2}, {"id", "y"}, {"standardisedId", 1}}}}}));
  }

  void TearDown() override {
    // The client goes before the game handler because it holds a bare pointer to it. Both checks
    // matter when SetUp returned early or the test never started a client.
    if (client_) client_->Stop();
    client_.reset();
    if (games_) games_->Stop();
  }

  // Returns a client that is not started yet. With `with_store` off it gets a null recording
  // store. Settings, clock, transfer and lookups are passed as bare pointers, so the fixture has
  // to outlive the client.
  std::shared_ptr<Client> NewClient(bool with_store = true) {
    // Replaces the lookup client in place. An earlier client points at the same object, so stop
    // that one before building another.
    lookups_.emplace(TrustingTransport(), std::chrono::seconds(30));
    return NewTelemetryUploadClient({.Logger = log_,
                                     .UserDetails = user_,
                                     .Games = games_.get(),
                                     .Domains = *domains_,
                                     .Recordings = with_store ? store_ : nullptr,
                                     .SignedIn = [this] { return User(); },
                                     .CacheDir = dir_.path(),
                                     .Settings = &settings_,
                                     .Clock = &clock_,
                                     .Transfer = &*transfer_,
                                     .Lookups = &*lookups_});
  }

  void StartClient(bool with_store = true) {
    client_ = NewClient(with_store);
    // The emitter is set before Start so that the first status event is not missed.
    client_->SetApp(emitter_);
    client_->Start();
  }

  // A stint of `laps` laps of three samples each, with the car's position
  // unless `positioned` is off.
  recording::StintInfo Record(int laps, std::vector<recording::AttachedFile> files = {}, bool positioned = true,
                              std::string sim = "iracing") {
    using channels::Type;
    using recording::testing::Ch;
    // `lap` has to stay the first channel: the sample function below writes lap numbers to channel
    // 0 and the plain time to the others.
    std::vector<recording::ChannelInfo> channels = {Ch("lap", Type::kI32), Ch("speed", Type::kF32)};
    if (positioned) {
      channels.push_back(Ch("latitude", Type::kF64));
      channels.push_back(Ch("longitude", Type::kF64));
    }
    // The counter makes stints distinct: the first call gives "session-1" and "Car 1", the second
    // "session-2" and "Car 2".
    recording::StintInfo info = recording::testing::Info(std::move(channels), "session-" + std::to_string(++stints_));
    info.Sim = std::move(sim);
    info.CarName = "Car " + std::to_string(stints_);
    info.TrackName = "Track";
    // Moves time on so that no two stints are recorded at the same clock reading.
    clock_.Advance(std::chrono::seconds(1));
    // With `laps` = 2 there are six samples at times 0 to 5. The whole-number division by 3 gives
    // 0, 0, 0, 1, 1, 1, so channel 0 reads lap 1 three times and then lap 2 three times.
    return recording::testing::WriteStint(
        *store_, std::move(info), recording::testing::Range(0, 1, 3 * laps),
        [](double t, std::size_t c) { return c == 0 ? 1 + static_cast<double>(static_cast<int>(t) / 3) : t; },
        std::move(files));
  }

  std::size_t LapsReceived() const { return services_->Requests(fake::Service::kMember, kLapPath).size(); }
  std::size_t FilesReceived() const { return services_->Requests(fake::Service::kMember, kFilesPath).size(); }

  // Polls (real time, bounded) until `done` holds.
  static bool Eventually(const std::function<bool()>& done) {
    // Uses the real steady clock, since the fake clock moves only when a test advances it and
    // would never reach the limit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // The state and the count; a test that cares about the cause or the hold's end reads them.
  bool StatusBecomes(std::string_view state, std::int64_t waiting) {
    auto reached = [&] {
      // State and count come from one GetStatus call, so they belong to the same moment.
      const Status now = client_->GetStatus();
      return now.State == state && now.Waiting == waiting;
    };
    if (Eventually(reached)) return true;
    // Read again for the message, so it may already differ from the last status polled.
    // ADD_FAILURE doesn't end the test, hence the returned bool.
    const Status now = client_->GetStatus();
    ADD_FAILURE() << "status " << now.State << " " << now.Waiting << "; logged:\n" << log_->AllText();
    return false;
  }
  // The number of status events once it has reached `count`.
  bool StatusEvents(std::size_t count) {
    // Compares with >= because more events can arrive between two polls.
    return Eventually([&] { return emitter_->Named("telemetryUploadStatus").size() >= count; });
  }

  std::string User() {
    std::lock_guard lock(user_mu_);
    return signed_in_;
  }
  // Only changes the name. It doesn't wake the upload loop, so a test still has to cause a pass
  // for the change to be noticed.
  void SetUser(std::string user) {
    std::lock_guard lock(user_mu_);
    signed_in_ = std::move(user);
  }
  // Kept apart from User() so that one account can record a stint while another is signed in.
  std::string Recorder() {
    std::lock_guard lock(user_mu_);
    return recorder_;
  }
  void SetRecorder(std::string user) {
    std::lock_guard lock(user_mu_);
    recorder_ = std::move(user);
  }

  // Declared ahead of the store and the client, so it is destroyed after them and their folder
  // outlasts them.
  base::testing::ScratchDir dir_{"telemetryupload"};
  std::shared_ptr<base::CapturingLogger> log_ = std::make_shared<base::CapturingLogger>(base::Level::kDebug, clock_);
  base::FakeClock games_clock_;
  std::shared_ptr<recording::Store> store_;
  std::unique_ptr<games::GameHandler> games_;
  std::shared_ptr<UploadGame> iracing_ = std::make_shared<UploadGame>("iracing", "iRacing", 2);
  MemorySettings settings_;
  std::optional<httpclient::Client> lookups_;
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  // Null until StartClient, so StatusBecomes may only be called after it.
  std::shared_ptr<Client> client_;
  int stints_ = 0;

 private:
  base::Mutex user_mu_;
  // Both names start out equal, so a recorded stint belongs to the signed-in user by default.
  std::string signed_in_ KIVO_GUARDED_BY(user_mu_) = "user-1";
  std::string recorder_ KIVO_GUARDED_BY(user_mu_) = "user-1";
};

}  // namespace kivo::telemetryupload::testing
