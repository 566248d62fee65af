// The overlay service: the one owner of the overlay side of the program — the
// widget manifests, overlays.json, whether overlays are on or being placed,
// the live session and the overlay host process.
//
// Thread-safety: every operation may be called from any thread; each runs on
// the service's run task and the caller waits for its result. Before Start
// and after Stop they fail with kNotRunning instead of waiting. Stop is
// idempotent and safe in every state.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/filetree.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/base/queue.h"
#include "pkg/base/signal.h"
#include "pkg/base/task.h"
#include "pkg/games/game.h"
#include "pkg/games/game_lookup.h"
#include "pkg/live/hub.h"
#include "pkg/overlays/comparison_selection.h"
#include "pkg/overlays/config.h"
#include "pkg/overlays/data_server.h"
#include "pkg/overlays/host_process.h"
#include "pkg/overlays/manifest.h"
#include "pkg/overlays/state.h"
#include "pkg/overlays/track_layout_lookup.h"

namespace kivo::overlays {

inline constexpr Sentinel kNotRunning{"overlays: the overlay service is not running"};

using games::GameLookup;

struct Options {
  std::shared_ptr<live::Hub> Hub;                  // required
  std::shared_ptr<base::Logger> Logger;            // required
  std::shared_ptr<const base::FileTree> WebFiles;  // the embedded pages: stage and widgets
  std::filesystem::path CacheDir;
  std::filesystem::path LogDir;
  // A development build: pages from loopback origins are accepted, and the
  // host opens its inspector when the developer sets KIVO_OVERLAY_DEVTOOLS=1.
  bool Dev = false;
  std::shared_ptr<recording::Store> Recordings;             // may be absent
  GameLookup Game;                                          // may be absent
  std::shared_ptr<reference::ComparisonSource> Comparison;  // none: no comparison laps
  std::shared_ptr<TrackLayoutSource> TrackLayouts;          // none: no track layouts
  base::Clock* Clock = nullptr;                             // the real clock when null
  // Where the program lives, for finding the host; the running program's folder when empty.
  std::filesystem::path ProgramDir;
  overlays::HostLimits HostLimits;
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> New(Options options);
  ~Service();  // stops
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void Start();
  void Stop();

  Result<State> GetState();
  Result<void> SetEnabled(bool on);
  Result<void> SetEditMode(bool on);
  Result<void> SetWidgetShown(const std::string& widget, const std::string& mode, bool shown);
  Result<void> SetWidgetSetting(const std::string& widget, const std::string& setting, const nlohmann::json& value);
  Result<void> SetSharedSetting(const std::string& setting, const nlohmann::json& value);
  Result<void> ResetWidget(const std::string& widget);
  // The comparison lap for this car and track by its id; "" clears the choice.
  Result<void> SetComparisonLap(const std::string& id);
  Result<void> RefreshComparisonLaps();
  // After a sign-in: comparison laps and the track layout are looked up again.
  void SignedIn();

  // Hands a background result to the run task; dropped when `ctx` ends first.
  void Post(const Context& ctx, std::function<void()> fn);

 private:
  // Says what became of a damaged overlays.json.
  void WarnDamaged(const Error& fault, const Result<std::filesystem::path>& aside) const;
  struct Command {
    std::function<Result<void>()> fn;
    std::shared_ptr<base::Queue<Result<void>>> reply;
  };
  enum class Phase { kCreated, kRunning, kStopped };

  explicit Service(Options options);
  Result<void> Do(std::function<Result<void>()> fn);
  void Run(const Context& ctx);
  void RunPosted();
  void OnSessionChanged();
  void OnFrame(const live::Frame& frame);
  bool WantHost() const;
  void Reconcile();
  void StartHost();
  void StopHost();
  void HostExited();
  void HandleHostMessage(const HostMessage& message);
  // Writes a placement not saved yet.
  void SavePlacement();
  void SendConfig();
  void SendSession();
  void SendToHost(const nlohmann::json& message);
  nlohmann::json WidgetSpec(const Manifest& m, const Config& config) const;
  void ShowSomePart();
  const Manifest* FindManifest(const std::string& id) const;
  std::string Status() const;

  const Options opts_;
  base::Clock& clock_;
  std::shared_ptr<base::Logger> logger_;
  std::unique_ptr<ConfigStore> config_;
  std::unique_ptr<DataServer> data_;
  std::unique_ptr<ComparisonSelection> comparison_;  // run task only
  std::unique_ptr<TrackLayoutLookup> layouts_;       // run task only
  std::filesystem::path web_root_;
  std::vector<Manifest> manifests_;
  std::filesystem::path host_exe_;
  std::string setup_err_;

  base::Queue<Command> commands_{1};
  base::Mutex posted_mu_;
  std::vector<std::pair<Context, std::function<void()>>> posted_ KIVO_GUARDED_BY(posted_mu_);
  base::Signal posted_signal_;
  base::Signal restart_signal_;
  base::Signal placement_signal_;  // a placement has settled

  // Owned by the run task.
  bool edit_mode_ = false;
  std::optional<live::Session> session_;
  bool hide_overlays_ = false, replaying_ = false;
  std::unique_ptr<HostProcess> host_;
  bool host_ready_ = false;
  bool stopping_ = false;
  std::vector<base::TimePoint> crashes_;
  std::string problem_;
  std::unique_ptr<base::Timer> restart_timer_;
  std::unique_ptr<base::Timer> placement_timer_;
  bool restart_pending_ = false;

  base::Mutex phase_mu_;  // serialises Start and Stop
  std::atomic<Phase> phase_{Phase::kCreated};
  base::Task run_;
};

}  // namespace kivo::overlays
