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
  // damaged one (cut short, a value of the wrong type) is first set aside as
  // it is (base::SetDamagedAside, with a warning naming it), then what can be
  // read of it is used (warnings "Could not generate settings map" /
  // "... struct"), missing keys taking their defaults, and written anew. One
  // past kMaxFileBytes is set aside unread and the defaults are used. When
  // the damaged file can't be set aside it stays as it was, the defaults are
  // used and nothing is saved until the next start (a warning says so).
  // Fails only when the file can't be read or saved.
  Result<void> Load();
  // Writes the current values whole; settings.json changes only at the
  // final rename, so a failed save leaves it as it was. Values past
  // kMaxFileBytes are not written.
  Result<void> Save();

  // Each setter stores the value and saves, returning the save's error; the
  // value stays changed in memory when the save fails.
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
  Result<void> SaveLocked() KIVO_REQUIRES(settingsMu_);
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
  bool frozen_ KIVO_GUARDED_BY(settingsMu_) = false;  // nothing is saved in this run
  const std::shared_ptr<startatlogin::StartAtLogin> startAtLogin_;
  const bool development_;
};

// The values of a new settings file.
// A development build, run from a clone, registers no start-at-login entry
// pointing into its build folder unless the user turns it on.
SettingsHandler::Values Defaults(bool development = false);

// Makes the handler and loads the file; a load failure is returned (start-up
// then stops).
Result<std::shared_ptr<SettingsHandler>> NewSettingsHandler(pathhandler::PathHandler paths,
                                                            std::shared_ptr<base::Logger> logger,
                                                            std::shared_ptr<startatlogin::StartAtLogin> startAtLogin,
                                                            bool development = false);

}  // namespace kivo::settings
