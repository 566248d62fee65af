// The update manager: the build's version and the release line the user
// follows, the update status of that line from the updates service, the
// lines the account is offered, and starting the updater on request or, once
// per start, by itself when the build is below the line's minimum version.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/base/record_json.h"
#include "pkg/base/task.h"
#include "pkg/domains/manager.h"
#include "pkg/httpclient/client.h"
#include "pkg/requests/client.h"
#include "pkg/update/updater.h"
#include "pkg/update/version.h"

namespace kivo::update {

inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kDev = "dev";
// The release lines, in the order they are offered.
inline constexpr std::array<std::string_view, 2> kLines{kMain, kDev};

// What the account may receive beyond the main line.
struct Builds {
  bool Dev = false;
  bool Offers(std::string_view line) const;
};

template <class R, class F>
requires base::FieldsOf<R, Builds>
void VisitFields(R& r, F&& f) { f("dev", r.Dev); }

enum class Status : std::int32_t { kNoUpdate = 0, kUpdateAvailable = 1, kUpdateRequired = 2 };

// The automatic update's state as the user sees it.
inline constexpr std::string_view kAutoNone = "";
inline constexpr std::string_view kAutoWaiting = "waiting";
inline constexpr std::string_view kAutoTriedToday = "triedToday";

// The update state the main window shows.
struct Info {
  std::string Version;
  Status UpdateStatus = Status::kNoUpdate;
  std::string TargetVersion;
  bool Older = false;
  std::string Line;
  std::vector<std::string> Lines;
  std::string AutoUpdate;
};

template <class R, class F>
requires base::FieldsOf<R, Info>
void VisitFields(R& r, F&& f) {
  f("version", r.Version);
  f("updateStatus", r.UpdateStatus);
  f("targetVersion", r.TargetVersion);
  f("older", r.Older);
  f("line", r.Line);
  f("lines", r.Lines);
  f("autoUpdate", r.AutoUpdate);
}

// The refusal of an automatic update, found with As<NotNow>.
struct NotNow {
  std::string State;
  std::string Reason;
};

using BuildsLookup = std::function<Result<Builds>(const Context&)>;
// (a sim is running, the first poll is done)
using SimRunningFunc = std::function<std::pair<bool, bool>()>;
using QuitFunc = std::function<void()>;

struct Options {
  domains::Manager Domains;
  VersionInformation Version{};
  std::string AppID{};
  std::string CachePath{};
  // release-line.json; empty: the line is not kept.
  std::string File{};
  // Empty: never asked.
  BuildsLookup Builds{};
  // Empty: never signed in.
  std::function<bool()> SignedIn{};
  // automatic-update.json; empty: no automatic update.
  std::string AutoFile{};
  // Empty: never wait for a sim.
  SimRunningFunc SimRunning{};
  std::shared_ptr<base::Logger> Logger{};

  // RealClock() when null; the note's dates are its local dates.
  base::Clock* Clock = nullptr;
  // The updates service's client; ShortClient() when null.
  const httpclient::Client* ShortClient = nullptr;
  // How the updater is fetched, checked and started.
  UpdaterOptions Updater{};
  // Starts the updater; empty: an UpdaterLauncher made of the above.
  LaunchFunc Launcher{};
};

class Manager {
 public:
  // Reads the release-line file; a missing or unusable one leaves "main".
  explicit Manager(Options options);
  // Ends a builds refresh that is still running.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Asks the updates service for the line's versions and sets the status.
  Result<void> Check(const Context& ctx);
  update::Info Info() const;
  // `listener` is called, with no lock held, after every change.
  void OnChange(std::function<void()> listener);
  // Moves to an offered line, then checks it; a move that can't be saved is
  // refused.
  Result<void> SetLine(const Context& ctx, std::string_view line);
  // The account changed: the builds are forgotten; a sign-in fetches them anew.
  void SignedIn();
  void SignedOut();
  // Starts the updater now if there is an update; on success `quit` has run.
  Result<void> Update(const Context& ctx, const QuitFunc& quit);
  // Once per start: updates when the build is below the line's minimum,
  // waiting for the sims to close. Reports through the log and the auto state.
  void UpdateAutomatically(const Context& ctx, const QuitFunc& quit);

 private:
  Result<VersionResponse> FetchVersions(const Context& ctx, const std::string& line) const;
  Status StatusFor(const VersionResponse& versions) const KIVO_REQUIRES(mu_);
  // Writes the release-line file; a failure is the caller's to report.
  Result<void> Keep(std::string_view line, bool moving) const;
  void KeepOrWarn(std::string_view line, bool moving) const;
  void MoveLocked(std::string_view line) KIVO_REQUIRES(mu_);
  void RefreshBuilds(const Context& ctx, std::uint64_t generation);
  Result<void> StartUpdate(const Context& ctx, const QuitFunc& quit, bool automatic);
  std::optional<NotNow> Decide() const;
  Result<void> NoteTry(const VersionInformation& target) const;
  bool WaitForSims(const Context& ctx);
  void SetAuto(std::string_view state);
  std::string Today() const;
  void Notify();

  Options opts_;
  mutable base::Mutex mu_;
  std::string line_ KIVO_GUARDED_BY(mu_){kMain};
  bool moving_ KIVO_GUARDED_BY(mu_) = false;
  std::optional<update::Builds> builds_ KIVO_GUARDED_BY(mu_);
  std::uint64_t generation_ KIVO_GUARDED_BY(mu_) = 0;
  Status status_ KIVO_GUARDED_BY(mu_) = Status::kNoUpdate;
  VersionInformation target_ KIVO_GUARDED_BY(mu_);
  std::string auto_ KIVO_GUARDED_BY(mu_);
  std::vector<std::function<void()>> listeners_ KIVO_GUARDED_BY(mu_);
  base::Clock& now_;
  const base::Duration sim_poll_ = std::chrono::seconds(5);
  LaunchFunc launcher_;
  std::shared_ptr<UpdaterLauncher> updater_;
  base::Task refresh_;
};

// The builds look-up on the user service: "account/get-user-details" sent
// with the signed-in user's token on `client` (ShortClient() when null).
BuildsLookup UserService(const domains::Manager& domains, std::shared_ptr<requests::Client> authenticated,
                         const httpclient::Client* client = nullptr);

}  // namespace kivo::update
