// Setup sync over a fresh HOME, a real settings file, a real game handler
// and the stand-in member and sim-data services with a user signed in.
// Header-only, for tests.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake-services/fake_services.h"
#include "fake-services/testing/signed_in_test.h"
#include "pkg/base/file.h"
#include "pkg/base/gzip.h"
#include "pkg/base/mutex.h"
#include "pkg/base/testing/scratch_dir.h"
#include "pkg/games/game_handler.h"
#include "pkg/games/testing/fake_game.h"
#include "pkg/services/setupsync/client.h"
#include "pkg/settings/settings_handler.h"
#include "pkg/startatlogin/start_at_login.h"

namespace kivo::setupsync::testing {

inline constexpr std::string_view kListPath = "member/get-datapack-files";
// Ends in a slash because ServeFile appends datapack, session and file id to it.
inline constexpr std::string_view kDownloadPrefix = "member/download-datapack-file/";

// A game that keeps the in-session callbacks it is given.
class SessionGame final : public games::testing::FakeGame {
 public:
  using FakeGame::FakeGame;
  // Callbacks are added to the list, not replaced, so each registered one is called on
  // EnterSession.
  void RegisterInSessionCallback(games::InSessionCallback callback) override {
    std::lock_guard lock(mu_);
    callbacks_.push_back(std::move(callback));
  }
  // Plays the sim entering a session: runs the registered callbacks on the calling thread, in the
  // order they were registered.
  void EnterSession(int car, int track) {
    std::vector<games::InSessionCallback> callbacks;
    {
      // The list is copied under the lock and called after it is released, so a callback may
      // register another without deadlocking on mu_.
      std::lock_guard lock(mu_);
      callbacks = callbacks_;
    }
    for (const auto& callback : callbacks) callback(car, track);
  }

 private:
  base::Mutex mu_;
  std::vector<games::InSessionCallback> callbacks_ KIVO_GUARDED_BY(mu_);
};

// Keeps emitted events in order, under a lock because the client may emit from another thread than
// the test that counts them.
class RecordingEmitter final : public activitylog::Emitter {
 public:
  void Emit(std::string_view event, const nlohmann::ordered_json& data) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), data);
  }
  std::size_t Count(std::string_view event) const {
    std::lock_guard lock(mu_);
    return std::ranges::count_if(events_, [&](const auto& e) { return e.first == event; });
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_ KIVO_GUARDED_BY(mu_);
};

// One record of the member service's file list.
inline nlohmann::json File(std::string id, std::string name, int car, int track, int type, int sim = 2,
                           std::string datapack = "dp1", std::string session = "s1") {
  // The id goes out as fileName and the readable name as displayName. The id is also the last part
  // of the download path, so a test passes the same one to ServeFile.
  return {{"fileName", std::move(id)},
          {"displayName", std::move(name)},
          {"trackId", track},
          {"carId", car},
          {"simId", sim},
          {"fileType", type},
          {"datapackId", std::move(datapack)},
          {"sessionId", std::move(session)}};
}

// Builds everything the client needs in SetUp but not the client itself, so that a test can first
// set transport_options_ and serve its list and files, then call StartClient.
class SyncTest : public fake::testing::SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before its services are used.
    if (HasFatalFailure()) return;
    // HOME is set before the paths are resolved, so they fall below the scratch folder and not in
    // the real home. The lookup reads env_ at each call and gives nullopt for a name that is not
    // in the map.
    env_["HOME"] = (dir_.path() / "home").string();
    auto env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    auto paths = pathhandler::NewPathHandler("Kivo Works", "Kivo Desktop App", "kivo-desktop-app", env);
    ASSERT_TRUE(paths) << paths.error().message();
    paths_ = *paths;
    auto start_at_login = std::make_shared<startatlogin::StartAtLogin>(
        startatlogin::Config{"kivo-desktop-app"},
        startatlogin::Platform{[this]() -> Result<std::filesystem::path> { return dir_.path() / "opt/kivo"; }, env});
    auto settings = settings::NewSettingsHandler(paths_, log_, start_at_login);
    ASSERT_TRUE(settings) << settings.error().message();
    settings_ = *settings;
    games::HandlerOptions handler;
    handler.clock = &games_clock_;
    games_ = std::make_unique<games::GameHandler>(log_, std::move(handler));
    games_->AddGame(iracing_);
    // Default replies for the sim data, in place before a client is made.
    services_->SetDefault(fake::Service::kSimdata, "get-all-metadata", fake::Reply::Json(200, SimData()));
    services_->SetDefault(
        fake::Service::kSimdata, "racing-week",
        fake::Reply::Json(
            200,
            {{"week",
              {{"season", {{"year", 2026}, {"quarter", 4}, {"name", "2026 Season 4"}}}, {"week", 7}, {"weeks", 12}}}}));
  }

  // Each entry stands under its id as text and repeats it as a number inside: car 67 is at key
  // "67" with id 67.
  static nlohmann::json SimData() {
    auto entry = [](int id, const char* name, const char* path) {
      return nlohmann::json{{"id", id}, {"displayName", name}, {"iracingPath", path}};
    };
    return {
        {"cars", {{"67", entry(67, "Mazda MX-5 Cup", "mx5 mx52016")}, {"132", entry(132, "BMW M4 GT3", "bmwm4gt3")}}},
        {"tracks", {{"1", entry(1, "Lime Rock Park", "limerock full")}}},
        {"sims", {{"2", {{"id", 2}, {"displayName", "iRacing"}}}}}};
  }

  // Runs even when SetUp stopped half way, hence the null checks. The client goes first because it
  // was given a plain pointer to the game handler.
  void TearDown() override {
    if (client_) client_->Stop();
    client_.reset();
    if (games_) games_->Stop();
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and null is returned for the caller to check.
  std::shared_ptr<Client> NewClient(std::shared_ptr<login::UserDetails> user) {
    auto client = NewSetupSyncClient({.Paths = paths_,
                                      .UserDetails = std::move(user),
                                      .Logger = log_,
                                      .Settings = settings_.get(),
                                      .Domains = *domains_,
                                      .Games = games_.get(),
                                      .Clock = &sync_clock_,
                                      .Transport = TrustingTransport(transport_options_),
                                      .Pace = {}});
    EXPECT_TRUE(client) << client.error().message();
    return client ? *client : nullptr;
  }

  void StartClient() {
    client_ = NewClient(user_);
    ASSERT_TRUE(client_);
    // The emitter is set before Start, so that events from the start on reach it.
    client_->SetApp(emitter_);
    client_->Start();
  }

  void ServeList(const nlohmann::json& files) {
    services_->SetDefault(fake::Service::kMember, std::string(kListPath), fake::Reply::Json(200, files));
  }
  void ServeFile(const std::string& datapack, const std::string& session, const std::string& id, std::string bytes) {
    // With the defaults of File and id "f1" the path is member/download-datapack-file/dp1/s1/f1.
    services_->SetDefault(fake::Service::kMember, std::string(kDownloadPrefix) + datapack + "/" + session + "/" + id,
                          fake::Reply::Status(200, std::move(bytes)));
  }

  std::filesystem::path Documents() const { return paths_.GetDocumentsPath(); }
  // SetupsOf("bmwm4gt3", "limerock full") gives iRacing/setups/bmwm4gt3/Tilv Academy/limerock full
  // below the documents folder.
  std::filesystem::path SetupsOf(std::string_view car_path, std::string_view track) const {
    return Documents() / "iRacing/setups" / car_path / "Tilv Academy" / track;
  }

  // Polls (real time, bounded) until `done` holds.
  static bool Eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before the deadline, so one that already holds returns at once. The
    // limit of 30 seconds is on the steady clock, which the fake clocks do not move.
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Waits for at least `count` records, so it also holds when there are more; a test that needs an
  // exact number has to compare it itself.
  bool Logged(std::string_view message, std::size_t count = 1) {
    return Eventually([&] { return log_->Find(message).size() >= count; });
  }

  // How many records' messages start with `prefix`.
  std::size_t Starting(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& r : log_->Records()) n += r.message.starts_with(prefix) ? 1 : 0;
    return n;
  }

  static std::string Content(const std::filesystem::path& path) {
    auto bytes = base::ReadFile(path);
    // A file that cannot be read gives "<missing>", so a comparison fails with a readable text.
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
  }

  // The file's tag as getfattr reads it.
  static std::string Getfattr(const std::filesystem::path& path) {
    // The path is in single quotes for the shell and must not contain one. An untagged file gives
    // an empty string.
    const std::string cmd = "getfattr --only-values -n user.tilvsetupsync '" + path.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return "<popen failed>";
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
  }

  // Every regular file below `root`, relative.
  static std::vector<std::string> FilesBelow(const std::filesystem::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code form does not throw on a root that does not exist: the loop is skipped and
    // the list is empty.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), root).string());
    }
    // Sorted because the iterator's order is unspecified.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The client's connection settings; a test sets them before StartClient.
  httpclient::Options transport_options_;
  base::testing::ScratchDir dir_{"setupsync"};
  std::map<std::string, std::string> env_;
  pathhandler::PathHandler paths_;
  std::shared_ptr<base::CapturingLogger> log_ = std::make_shared<base::CapturingLogger>(base::Level::kDebug, clock_);
  std::shared_ptr<settings::SettingsHandler> settings_;
  // Two clocks, so that a test can move the sync's time without moving the game handler's.
  base::FakeClock games_clock_;
  base::FakeClock sync_clock_;
  std::unique_ptr<games::GameHandler> games_;
  // Sim id 2 matches the default sim of File and the only sim in SimData.
  std::shared_ptr<SessionGame> iracing_ = std::make_shared<SessionGame>("iracing", "iRacing", 2);
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  // Declared last and so destroyed first, before the settings, games and clocks it was given plain
  // pointers to.
  std::shared_ptr<Client> client_;
};

}  // namespace kivo::setupsync::testing
