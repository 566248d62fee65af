// The user's settings of the desktop program: one JSON file, settings.json in
// the app cache folder, with defaults for missing keys, typed getters and
// setters, and whole-file saves through settings.tmp.json and a rename.
//
// Thread safety: any thread may call the getters and setters. Two locks: the
// settings lock guards the values, the file lock guards reading and writing
// the file; a setter holds the settings lock while it saves (taking the file
// lock inside), and nothing takes them in the other order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/base/record_json.h"
#include "pkg/pathhandler/path_handler.h"
#include "pkg/startatlogin/start_at_login.h"

namespace kivo::settings {

// What setup sync downloads for one car.
struct SetupSyncFilterRule {
  std::int64_t CarId = 0;
  bool DownloadSetups = false;
  bool DownloadLapfiles = false;
  bool DownloadReplays = false;

  bool operator==(const SetupSyncFilterRule&) const = default;
};

template <class R, class F>
requires base::FieldsOf<R, SetupSyncFilterRule>
void VisitFields(R& r, F&& f) {
  f("carId", r.CarId);
  f("downloadSetups", r.DownloadSetups);
  f("downloadLapfiles", r.DownloadLapfiles);
  f("downloadReplays", r.DownloadReplays);
}

// {"carId", "downloadSetups", "downloadLapfiles", "downloadReplays"}.
nlohmann::ordered_json ToJson(const SetupSyncFilterRule& rule);
// A rule from the UI; a key of the wrong type is an error, a missing key or
// null leaves that field zero.
Result<SetupSyncFilterRule> RuleFromJson(const nlohmann::json& json);

using FilterList = std::map<std::int64_t, SetupSyncFilterRule>;

inline constexpr std::string_view kFileName = "settings.json";
inline constexpr std::string_view kTempName = "settings.tmp.json";
// What settings.json may hold: room for thousands of filter rules.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

class SettingsHandler {
 public:
  // A development build starts from start at login off (see Defaults).
  SettingsHandler(pathhandler::PathHandler paths, std::shared_ptr<base::Logger> logger,
                  std::shared_ptr<startatlogin::StartAtLogin> startAtLogin, bool development = false);
  SettingsHandler(const SettingsHandler&) = delete;
  SettingsHandler& operator=(const SettingsHandler&) = delete;

  // Reads the file: a missing file becomes the defaults, saved at once; a
  // damaged one (cut short, a value of the wrong type) gives what can be read
  // of it (warnings "Could not generate settings map" / "... struct"),
  // missing keys taking their defaults, written in its place once its bytes
  // are kept beside it (base::ReplaceDamaged, with a warning naming the
  // copy). One past kMaxFileBytes gives the defaults the same way, unread.
  // Until that write succeeds the damaged file stays where it is and every
  // save tries again, so a full disk loses nothing the next start could
  // read. A folder or a pipe at the name is set aside (base::SetDamagedAside)
  // and the defaults are used. A save that fails here is a warning, never a
  // failure. Fails only when the file can't be read.
  Result<void> Load();
  // Writes the current values whole; settings.json changes only at the
  // final rename, so a failed save leaves it as it was. Values past
  // kMaxFileBytes are not written. Every failure says that the settings
  // couldn't be saved, and why.
  Result<void> Save();

  // Each setter stores the value and saves, returning the save's error; the
  // value stays changed in memory, for this run only, when the save fails.
  std::string GetSetupSyncSetupPath() const;
  Result<void> SetSetupSyncSetupPath(std::string path);
  std::string GetSetupSyncLapfilePath() const;
  Result<void> SetSetupSyncLapfilePath(std::string path);
  std::string GetSetupSyncReplayPath() const;
  Result<void> SetSetupSyncReplayPath(std::string path);

  // A copy: callers change rules only through the setters.
  FilterList GetSetupSyncFilterList() const;
  // Stores the rule under `carId`, replacing any earlier one.
  Result<void> SetSetupSyncFilterListRule(std::int64_t carId, SetupSyncFilterRule rule);
  // Stores each rule under its own CarId, a later one for the same car
  // winning; saves once, also for no rules.
  Result<void> SetSetupSyncFilterListRules(const std::vector<SetupSyncFilterRule>& rules);
  struct Added {
    int count = 0;
    Result<void> saved;
  };
  // Adds the rules whose car has none yet; saves only when it added any.
  Added AddSetupSyncFilterListRules(const std::vector<SetupSyncFilterRule>& rules);

  bool GetStartAtLogin() const;
  // Changes the autostart entry first; when that fails its error is returned
  // and the setting stays as it was.
  Result<void> SetStartAtLogin(bool on);
  bool GetAutoSyncFiles() const;
  Result<void> SetAutoSyncFiles(bool on);
  bool GetUploadTelemetry() const;
  Result<void> SetUploadTelemetry(bool on);
  bool GetUploadSetups() const;
  Result<void> SetUploadSetups(bool on);
  bool GetUploadLapfiles() const;
  Result<void> SetUploadLapfiles(bool on);

  struct Values {
    std::string setupSyncSetupPath;
    std::string setupSyncLapfilePath;
    std::string setupSyncReplayPath;
    std::optional<FilterList> setupSyncFilterList;  // none: written as null
    bool startAtLogin = false;
    bool autoSyncFiles = false;
    bool uploadTelemetry = false;
    bool uploadSetups = false;
    bool uploadLapfiles = false;
  };

 private:
  // Sets aside what is at the name and starts from the defaults.
  void LoadInPlaceOfNonFile();
  // Warns "<what>: the next change tries again" when `saved` failed.
  void WarnUnsaved(const Result<void>& saved, std::string_view what) const;
  // Saves; when the damaged file was replaced, `kept_as` gets the name its
  // bytes are kept under.
  Result<void> SaveLocked(std::filesystem::path* kept_as = nullptr) KIVO_REQUIRES(settingsMu_);
  template <class T>
  Result<void> Set(T Values::*field, T value);
  template <class T>
  T Get(T Values::*field) const;

  const std::filesystem::path file_;
  const pathhandler::PathHandler paths_;
  const std::shared_ptr<base::Logger> logger_;
  base::Mutex fileMu_;
  mutable base::Mutex settingsMu_;
  Values values_ KIVO_GUARDED_BY(settingsMu_);
  // settings.json is the damaged file read at Load, its bytes not yet kept elsewhere.
  bool damaged_ KIVO_GUARDED_BY(settingsMu_) = false;
  const std::shared_ptr<startatlogin::StartAtLogin> startAtLogin_;
  const bool development_;
};

// The values of a new settings file.
// A development build, run from a clone, registers no start-at-login entry
// pointing into its build folder unless the user turns it on.
SettingsHandler::Values Defaults(bool development = false);

// Makes the handler and loads the file; a load failure (a file that can't be
// read) is returned, and start-up then stops.
Result<std::shared_ptr<SettingsHandler>> NewSettingsHandler(pathhandler::PathHandler paths,
                                                            std::shared_ptr<base::Logger> logger,
                                                            std::shared_ptr<startatlogin::StartAtLogin> startAtLogin,
                                                            bool development = false);

}  // namespace kivo::settings
