/*
 * Turns each process list from the game handler into one of two states: game absent, where the
 * plug-in is installed if that is still to be checked, or game running, where the buffers are open
 * and the reader feeds the consumers. The constructor wires the lap builder and the live service
 * to the reader, but nothing runs until CheckRunning opens the buffers. `is_running_` and
 * `plugin_checked_` carry the state between polls without a lock, so polls and Stop must not
 * overlap.
 */
#include "pkg/games/rf2/rf2.h"

#include <strings.h>

#include "embed_rf2_plugin.h"
#include "pkg/base/filetree.h"
#include "pkg/games/ids.h"
#include "pkg/games/rf2/plugin_install.h"

namespace kivo::rf2 {

namespace {

constexpr const char* kPluginBuild = "kivoRf2Plugin.dll";

}  // namespace

bool GameRuns(const std::vector<games::Process>& processes) {
  for (const auto& p : processes) {
    if (strcasecmp(p.ExeFile.c_str(), "Le Mans Ultimate.exe") == 0 ||
        strcasecmp(p.ExeFile.c_str(), "rFactor2.exe") == 0) {
      return true;
    }
  }
  return false;
}

// The tree is built on the first call and kept for the rest of the process; later calls only read
// from it.
Result<std::string> CarriedPluginFile() {
  static const std::unique_ptr<base::FileTree> tree = base::NewEmbeddedTree(base::EmbeddedFiles_rf2_plugin());
  return tree->Read(kPluginBuild);
}

// `options` is moved from first, so the logger and the SDK are set up from `options_`. This relies
// on `options_` being declared before them.
Rf2::Rf2(Options options)
    : options_(std::move(options)),
      logger_(options_.logger ? options_.logger : base::NullLogger()),
      sdk_(rf2sdk::Options{.logger = logger_, .retry_sleep = options_.retry_sleep}) {
  if (options_.steam_folders.empty()) options_.steam_folders = DefaultSteamFolders();
  if (!options_.plugin_file) options_.plugin_file = CarriedPluginFile;
  IdLookup lookup = options_.lookup;
  // A look-up given in the options wins. With neither that nor domains it stays empty. The ids are
  // passed as 0, leaving the names to identify car and track. The lambda holds `this`, so it must
  // not be called once the adapter is gone.
  if (!lookup && options_.domains) {
    lookup = [this](const Context& ctx, const std::string& car, const std::string& track) {
      return games::StandardisedIds(ctx, *options_.domains, *this,
                                    games::CarTrack{.CarID = 0, .TrackID = 0, .CarName = car, .TrackName = track});
    };
  }
  lap_builder_ = std::make_shared<LapBuilder>(LapBuilderOptions{
      .logger = logger_,
      .get_lap_callbacks = [this] { return GetLapCallbacks(); },
      .lookup = std::move(lookup),
      .clock = options_.clock,
  });
  live_ = std::make_shared<LiveService>(options_.hub, logger_, options_.clock);
  services_.TelemetryUpload = lap_builder_;
  services_.Live = live_;
  // The reader gets plain pointers, in calling order; `lap_builder_` and `live_` keep the objects
  // alive. `reader_` is declared after them and after `sdk_`, so it is destroyed, and its task
  // ended, before they go.
  std::vector<Consumer*> consumers{lap_builder_.get()};
  if (options_.hub) consumers.push_back(live_.get());
  reader_ = std::make_unique<Reader>(sdk_, logger_, std::move(consumers));
}

Rf2::~Rf2() { StopServices(); }

Result<void> Rf2::SeekReplay(int /*session_num*/, double /*session_time*/) { return Fail("not supported by this sim"); }
Result<void> Rf2::ChangeFocusCar(int /*car*/) { return {}; }
Result<void> Rf2::SetCamera(int /*camera*/, int /*camera_set*/) { return {}; }
Result<void> Rf2::RegisterGameHandler(games::GameHandler& /*handler*/) { return {}; }
void Rf2::RegisterInSessionCallback(games::InSessionCallback /*callback*/) {}
void Rf2::RegisterLiveTimingCallback(games::LiveTimingCallback /*callback*/) {}
void Rf2::RegisterSessionFilesCallback(games::SessionFilesCallback /*callback*/) {}
void Rf2::RegisterLapCallback(games::LapCallback callback) { lap_callbacks_.push_back(std::move(callback)); }
std::vector<games::LapCallback> Rf2::GetLapCallbacks() const { return lap_callbacks_; }

Result<void> Rf2::ImportTelemetryFile(const std::string& /*path*/) {
  return Fail("importing telemetry files isn't supported for rF2");
}

games::LookupKeys Rf2::IdLookupKeys(const games::CarTrack& car_track) const {
  return games::LookupKeys{.car = car_track.CarName, .track = car_track.TrackName};
}

bool Rf2::CheckRunning(const std::vector<games::Process>& processes) {
  const bool runs = GameRuns(processes);
  if (!runs && !plugin_checked_) CheckPlugin();
  // The result is whether the services run, not whether the process exists. While the game is up
  // but its buffers cannot be opened, the answer stays false and each poll tries again.
  if (is_running_) {
    if (!runs) {
      StopServices();
    } else {
      live_->CheckStale();
    }
  } else if (runs && sdk_.Open()) {
    StartServices();
  }
  return is_running_;
}

void Rf2::Stop() { StopServices(); }

void Rf2::StartServices() {
  if (is_running_) return;
  logger_->Debug(fmt::format("Starting {} services", GetName()));
  reader_->Start();
  auto errors = games::StartServices(services_);
  if (errors.summary) {
    logger_->Error(errors.summary->message());
    for (const auto& err : errors.failures) logger_->Error(err.message());
  }
  // Set even when a service failed to start: the buffers are open and the reader was started, and
  // StopServices would skip both otherwise.
  is_running_ = true;
}

void Rf2::StopServices() {
  if (!is_running_) return;
  logger_->Debug(fmt::format("Stopping {} services", GetName()));
  auto errors = games::StopServices(services_);
  if (errors.summary) {
    logger_->Error(errors.summary->message());
    for (const auto& err : errors.failures) logger_->Error(err.message());
  }
  // The reader's task uses the SDK, so it has to end before the buffers are closed.
  reader_->Stop();
  sdk_.Close();
  is_running_ = false;
}

void Rf2::CheckPlugin() {
  auto checked = CheckPluginInstall();
  if (checked) {
    plugin_checked_ = true;
    return;
  }
  // This outcome is final for the life of the adapter, unlike the other errors, which leave the
  // check open for the next poll.
  if (Is(checked.error(), kGameNotFound)) {
    logger_->Debug("Le Mans Ultimate not installed: no rF2 plugin to install");
    plugin_checked_ = true;
    return;
  }
  // Only the last message is remembered: errors A, A, B, A are logged as A, B, A.
  if (checked.error().message() == plugin_error_msg_) return;
  plugin_error_msg_ = checked.error().message();
  // Without Steam there is no game to install into: not a fault. The check
  // still runs again, for a Steam installed while the program runs.
  if (Is(checked.error(), kSteamNotFound)) {
    logger_->Info("No Steam folder: no rF2 plugin to install");
    return;
  }
  logger_->Error("Failed to install the rF2 plugin", {{"error", plugin_error_msg_}});
}

// Stops at the first step that fails. If only the settings step fails, the plug-in stays in place,
// and the next attempt finds it current and goes straight on to the settings.
Result<void> Rf2::CheckPluginInstall() {
  auto steam = SteamInstallPath(options_.steam_folders);
  if (!steam) return Fail(std::move(steam.error()));
  auto paths = FindGame(*steam);
  if (!paths) return Fail(std::move(paths.error()));
  auto bytes = options_.plugin_file();
  if (!bytes) return Fail(std::move(bytes.error()));
  auto installed = EnsurePlugin(*paths, *bytes);
  if (!installed) return Fail(std::move(installed.error()));
  if (*installed) {
    logger_->Info("Installed the rF2 plugin", {{"path", paths->plugin.string()}});
  } else {
    logger_->Debug("rF2 plugin up to date");
  }
  return CheckPluginVariables(*paths);
}

// Steam folders and plug-in source are left empty, so the constructor fills in the defaults.
std::shared_ptr<Rf2> NewRf2(std::shared_ptr<base::Logger> logger, std::shared_ptr<live::Hub> hub,
                            const domains::Manager& domains) {
  Options options;
  options.logger = std::move(logger);
  options.hub = std::move(hub);
  options.domains = domains;
  return std::make_shared<Rf2>(std::move(options));
}

}  // namespace kivo::rf2
