// The overlay service's comparison lap: for the car and track being driven it
// looks up the key, lists the datapack laps and the user's own, applies the
// choice remembered in overlays.json or picks a datapack lap, loads the lap
// from the cache or the member service and shows it on the pages.
//
// Thread-safety: every public call runs on the owner's task (the overlay
// service's run task). Look-ups and loads run on tasks of their own and hand
// their results back through `Post`; results of a cancelled or superseded
// look-up or load are dropped by generation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/task.h"
#include "pkg/live/session.h"
#include "pkg/overlays/comparison_lap.h"
#include "pkg/overlays/state.h"
#include "pkg/reference/cache.h"
#include "pkg/reference/client.h"
#include "pkg/reference/prepare.h"

namespace kivo::overlays {

class ConfigStore;

class ComparisonSelection {
 public:
  struct Options {
    // None: comparison laps are not available.
    std::shared_ptr<reference::ComparisonSource> Source;
    // The "comparison-laps" folder of the app cache.
    std::filesystem::path CacheDir;
    // Where choices are remembered; none remembers nothing.
    ConfigStore* Config = nullptr;
    // Required: hands the lap (or none) to the pages.
    std::function<void(std::optional<ComparisonLap>)> Show;
    // Optional: told whether the datapack laps wait for the user to sign in,
    // so the pages can say that signing in brings a comparison lap.
    std::function<void(bool)> SignInNeeded;
    // Required: runs `fn` on the owner's task unless `ctx` has ended first.
    std::function<void(const Context& ctx, std::function<void()> fn)> Post;
    std::shared_ptr<base::Logger> Logger;
    base::Clock* Clock = nullptr;
  };

  explicit ComparisonSelection(Options options);
  ~ComparisonSelection();  // stops
  ComparisonSelection(const ComparisonSelection&) = delete;
  ComparisonSelection& operator=(const ComparisonSelection&) = delete;

  // The live session now; a new sim, car or track starts a new look-up.
  void SessionChanged(const std::optional<live::Session>& session);
  // Looks everything up again for the session (after a sign-in or on request).
  void LookAgain(const std::optional<live::Session>& session);
  // Chooses the lap with that id for this car and track; "" clears the choice.
  Result<void> SetComparisonLap(const std::string& id);
  // Cancels the look-up and the load and waits for their tasks.
  void Stop();

  // What the main window shows; `live` gives the weather laps are compared with.
  ComparisonState State(const std::optional<live::Session>& live) const;

 private:
  struct List {
    std::string status = "searching";
    std::string problem;
    std::vector<reference::Candidate> laps;
  };

  void StartLookUp(const live::Session& session);
  void LookUp(const Context& ctx, std::uint64_t gen, live::Session session);
  void KeyFound(std::uint64_t gen, Result<reference::Key> key);
  void Listed(std::uint64_t gen, bool own, Result<std::vector<reference::Candidate>> laps);
  void Settle();
  void Select(const reference::Candidate& lap);
  void Load(const Context& ctx, reference::Candidate lap, std::uint64_t gen);
  void Loaded(std::uint64_t gen, const reference::Candidate& lap, Result<reference::Lap> result);
  void CancelLoad();
  void ShowLap(std::optional<reference::Lap> lap);
  void Forget(const std::string& id);
  std::optional<reference::Candidate> Remembered() const;
  void Spawn(const Context& ctx, base::Task::Body body);
  List& ListOf(const reference::Candidate& lap) { return lap.Own() ? own_ : datapacks_; }

  Options opts_;
  std::optional<reference::Cache> cache_;
  std::vector<std::unique_ptr<base::Task>> tasks_;

  bool looked_up_ = false;  // `session_` holds the session last looked up
  std::optional<live::Session> session_;
  std::optional<reference::Key> key_;
  std::string status_ = "noSession";
  std::string problem_;
  List datapacks_, own_;
  bool sign_in_needed_ = false;
  std::optional<reference::Candidate> remembered_;
  bool auto_pick_ = true;
  std::optional<reference::RacingWeek> week_;
  std::optional<reference::Candidate> selected_;
  std::string loading_, shown_, load_problem_;
  std::uint64_t lookup_gen_ = 0, load_gen_ = 0;
  CancelFunc cancel_lookup_, cancel_load_;
};

}  // namespace kivo::overlays
