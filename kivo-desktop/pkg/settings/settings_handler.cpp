/*
 * Keeps the settings in memory and mirrors them to settings.json on each change. Load reads the
 * file, fills in the keys it lacks and rewrites it when something was missing or damaged; after
 * that a setter changes the value and saves the whole set under one hold of the settings lock.
 * Saves meet in SaveLocked, where damaged_ decides between a plain atomic write and one that first
 * keeps the old bytes beside the file. Load has to run before the getters mean anything, which
 * NewSettingsHandler sees to.
 */
#include "pkg/settings/settings_handler.h"

#include <set>
#include <type_traits>

#include "pkg/base/damaged_file.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/json_salvage.h"

namespace kivo::settings {

// The one list that ties each JSON key to its member, in the order the keys are written. It works
// on const and non-const Values alike. A new setting needs its line here as well as a member and a
// value in Defaults, or TakeMissingDefaults can't fill it in.
template <class R, class F>
requires base::FieldsOf<R, SettingsHandler::Values>
void VisitFields(R& r, F&& f) {
  f("setupSyncSetupPath", r.setupSyncSetupPath);
  f("setupSyncLapfilePath", r.setupSyncLapfilePath);
  f("setupSyncReplayPath", r.setupSyncReplayPath);
  f("setupSyncFilterList", r.setupSyncFilterList);
  f("startAtLogin", r.startAtLogin);
  f("autoSyncFiles", r.autoSyncFiles);
  f("uploadTelemetry", r.uploadTelemetry);
  f("uploadSetups", r.uploadSetups);
  f("uploadLapfiles", r.uploadLapfiles);
}

namespace {

using Values = SettingsHandler::Values;

constexpr std::string_view kNotSaved = "the settings couldn't be saved";

// Gives each key that `present` lacks its default; true when any was missing.
bool TakeMissingDefaults(Values& values, const std::set<std::string, std::less<>>& present, bool development) {
  // The two visits are nested because a visitor sees one field at a time. The inner one is
  // compiled for every pair of field types, so the type test has to be `if constexpr`: assigning a
  // string to a bool field would not compile. Among fields of one type the key decides: for a
  // missing uploadSetups all five bools pass the type test, and only uploadSetups is copied.
  const Values defaults = Defaults(development);
  bool missing = false;
  VisitFields(values, [&](std::string_view key, auto& field, auto...) {
    // Presence is about the key and not its value: a key holding null or a wrong type keeps the
    // empty value it was read as.
    if (present.contains(key)) return;
    missing = true;
    VisitFields(defaults, [&](std::string_view other, const auto& value, auto...) {
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::decay_t<decltype(field)>>) {
        if (other == key) field = value;
      }
    });
  });
  return missing;
}

// The filter list, made when there is none.
FilterList& ListOf(Values& values) {
  // The list is none after a file that held null. The returned reference points into the values,
  // so callers hold settingsMu_ for as long as they use it.
  if (!values.setupSyncFilterList) values.setupSyncFilterList.emplace();
  return *values.setupSyncFilterList;
}

}  // namespace

nlohmann::ordered_json ToJson(const SetupSyncFilterRule& rule) { return base::ToJsonValue(rule); }

Result<SetupSyncFilterRule> RuleFromJson(const nlohmann::json& json) {
  SetupSyncFilterRule rule;
  if (Result<void> ok = base::FromJsonValue(json, rule); !ok) return Fail(ok.error());
  return rule;
}

Values Defaults(bool development) {
  Values values;
  values.setupSyncSetupPath = "Tilv Academy/{{.TrackName}}";
  values.setupSyncLapfilePath = "Tilv Academy/{{.CarName}}";
  values.setupSyncReplayPath = "Tilv Academy/{{.CarName}}";
  // An empty list, not none, so that a new file gets {} and not null.
  values.setupSyncFilterList = FilterList{};
  values.startAtLogin = !development;
  values.autoSyncFiles = false;
  values.uploadTelemetry = true;
  values.uploadSetups = true;
  values.uploadLapfiles = true;
  return values;
}

namespace {

// Reads what it can of `text` into `values`, the keys it holds into
// `present`; false (with warnings) when the text did not read whole.
bool ReadValues(base::Logger& logger, std::string_view text, Values& values,
                std::set<std::string, std::less<>>& present) {
  // Parsed once: the object tells which keys are present, and the typed
  // values are read from it starting from empty values.
  auto generic = base::ParseJson(text);
  // Valid JSON such as [1,2] or 42 has no keys to read, so it is turned into an error and takes
  // the same way as text that doesn't parse.
  if (generic && !generic->is_object()) generic = Fail(Error("settings.json is not an object"));
  bool whole = generic.has_value();
  if (!generic) {
    // Text that doesn't parse gives both warnings; text that parses but has a value of the wrong
    // type gives only the second, from the typed read below. When nothing can be salvaged an empty
    // object stands in, and every key then counts as missing.
    logger.Warn("Could not generate settings map", {{"error", generic.error().message()}});
    logger.Warn("Could not generate settings struct", {{"error", generic.error().message()}});
    generic = base::SalvageJsonObject(text).value_or(nlohmann::json::object());
  }
  // Unknown keys go in too. They do no harm to the defaults, which are looked up by known keys,
  // but they are part of the count that Load logs.
  for (const auto& [key, value] : generic->items()) present.insert(key);
  // A failed typed read still leaves the fields that did convert in `values`, which is why the
  // result is used and only `whole` turns false.
  if (Result<void> typed = base::FromJsonValue(*generic, values); !typed) {
    logger.Warn("Could not generate settings struct", {{"error", typed.error().message()}});
    whole = false;
  }
  return whole;
}

}  // namespace

// file_ is declared before paths_, so it is built from `paths` before that is moved from. Swapping
// the two members in the class would break this.
SettingsHandler::SettingsHandler(pathhandler::PathHandler paths, std::shared_ptr<base::Logger> logger,
                                 std::shared_ptr<startatlogin::StartAtLogin> startAtLogin, bool development)
    : file_(paths.GetAppCachePath() / kFileName),
      paths_(std::move(paths)),
      logger_(std::move(logger)),
      startAtLogin_(std::move(startAtLogin)),
      development_(development) {}

Result<void> SettingsHandler::Load() {
  Result<std::string> text;
  {
    // The file lock is let go before the settings lock is taken. SaveLocked takes them the other
    // way round, so holding both here could deadlock with a setter.
    std::lock_guard fileLock(fileMu_);
    text = base::ReadFile(file_, kMaxFileBytes);
  }
  if (!text && Is(text.error(), base::kNotFound)) {
    {
      // The block ends before Save(), which takes this lock itself.
      std::lock_guard lock(settingsMu_);
      values_ = Defaults(development_);
    }
    WarnUnsaved(Save(), "settings.json is missing and couldn't be written: the program runs on the default settings");
    return {};
  }
  if (!text && Is(text.error(), base::kNotRegular)) {
    LoadInPlaceOfNonFile();
    return {};
  }
  // A file past the limit counts as damaged with no key present, so it ends up with the defaults.
  // Read errors other than the three handled here are what makes Load fail.
  const bool too_large = !text && Is(text.error(), base::kPastLimit);
  if (!text && !too_large) return Fail(text.error());

  std::set<std::string, std::less<>> present;
  Values values;
  bool damaged = too_large;
  if (text) damaged = !ReadValues(*logger_, *text, values, present);
  const bool missing = TakeMissingDefaults(values, present, development_);
  if (!damaged) {
    {
      std::lock_guard lock(settingsMu_);
      values_ = std::move(values);
    }
    // Only a missing key causes this write; a complete file is left untouched. Unknown keys
    // disappear with it, since only the fields of Values are encoded.
    if (missing) WarnUnsaved(Save(), "settings.json couldn't be completed with the new settings' defaults");
    return {};
  }
  // The damaged file stays at its name until what was read of it is written
  // in its place: a failed write leaves it there, to be read again.
  std::filesystem::path kept_as;
  Result<void> saved;
  {
    // The values, the flag and the save go under one lock, and damaged_ is set before the save. A
    // setter getting in between, or a save with the flag still false, would overwrite the damaged
    // bytes without keeping them.
    std::lock_guard lock(settingsMu_);
    values_ = std::move(values);
    damaged_ = true;
    saved = SaveLocked(&kept_as);
  }
  if (!saved) {
    logger_->Warn(std::string(too_large ? "settings.json is too large to be read: the defaults are used"
                                        : "settings.json couldn't be read whole: what could be read of it is used") +
                      " for now, and the file stays as it was until a change can be saved",
                  {{"error", saved.error().message()}});
  } else if (too_large) {
    // text.error() may be read here because too_large implies that the read failed; in the branch
    // below it succeeded.
    logger_->Warn("settings.json is too large to be read: the defaults are used, and the file as it was is kept as " +
                      kept_as.filename().string(),
                  {{"file", kept_as.string()}, {"error", text.error().message()}});
  } else {
    logger_->Warn(
        "settings.json couldn't be read whole: what could be read of it is used, and the file as it was "
        "is kept as " +
            kept_as.filename().string(),
        {{"file", kept_as.string()}, {"keys", static_cast<std::int64_t>(present.size())}});
  }
  return {};
}

void SettingsHandler::LoadInPlaceOfNonFile() {
  // A folder or a pipe holds no settings: it is moved away whole, and the
  // defaults take its place. A folder that can't be moved fails every save
  // (saying so) until the user moves it.
  auto aside = base::SetDamagedAside(file_);
  {
    std::lock_guard lock(settingsMu_);
    values_ = Defaults(development_);
  }
  if (!aside) {
    logger_->Warn("settings.json is not a file and can't be set aside: the program runs on the default settings",
                  {{"error", aside.error().message()}});
    // No save is tried, since what holds the name is still there. damaged_ stays false, so once
    // the name is free the next setter writes a plain new file.
    return;
  }
  logger_->Warn(
      "settings.json is not a file: the program runs on the default settings, and what was there is kept as " +
          aside->filename().string(),
      {{"file", aside->string()}});
  WarnUnsaved(Save(), "settings.json couldn't be written anew");
}

void SettingsHandler::WarnUnsaved(const Result<void>& saved, std::string_view what) const {
  if (saved) return;
  logger_->Warn(std::string(what) + ": the next change tries again", {{"error", saved.error().message()}});
}

Result<void> SettingsHandler::Save() {
  std::lock_guard lock(settingsMu_);
  return SaveLocked();
}

Result<void> SettingsHandler::SaveLocked(std::filesystem::path* kept_as) {
  std::string text = base::EncodeJson(values_);
  // Load reads no more than kMaxFileBytes, so a longer file would be taken as too large at the
  // next start and lose its settings to the defaults. Exactly 1048576 bytes still pass. Checked
  // before the file is touched.
  if (text.size() > kMaxFileBytes) {
    return Fail(Errorf("{}: settings.json would hold {} bytes, {} at most", kNotSaved, text.size(), kMaxFileBytes));
  }
  std::lock_guard fileLock(fileMu_);
  if (!damaged_) {
    if (Result<void> written = base::WriteFileAtomic(file_, text, kTempName); !written) {
      return Fail(Wrap(written.error(), kNotSaved));
    }
    return {};
  }
  auto kept = base::ReplaceDamaged(file_, text, kTempName);
  if (!kept) return Fail(Wrap(kept.error(), kNotSaved));
  // Cleared only after the old bytes are kept and the new file is in place. A failure leaves it
  // set, so the next save tries the same replacement; after a success later saves are plain writes
  // and make no further copies.
  damaged_ = false;
  if (kept_as != nullptr) *kept_as = std::move(*kept);
  return {};
}

// Stores and saves under one hold of the lock, so that two setters can't write their texts in the
// opposite order to their changes. The new value is not rolled back when the save fails.
template <class T>
Result<void> SettingsHandler::Set(T Values::*field, T value) {
  std::lock_guard lock(settingsMu_);
  values_.*field = std::move(value);
  return SaveLocked();
}

// Returns a copy made under the lock, never a reference into values_.
template <class T>
T SettingsHandler::Get(T Values::*field) const {
  std::lock_guard lock(settingsMu_);
  return values_.*field;
}

std::string SettingsHandler::GetSetupSyncSetupPath() const { return Get(&Values::setupSyncSetupPath); }
Result<void> SettingsHandler::SetSetupSyncSetupPath(std::string path) {
  return Set(&Values::setupSyncSetupPath, std::move(path));
}
std::string SettingsHandler::GetSetupSyncLapfilePath() const { return Get(&Values::setupSyncLapfilePath); }
Result<void> SettingsHandler::SetSetupSyncLapfilePath(std::string path) {
  return Set(&Values::setupSyncLapfilePath, std::move(path));
}
std::string SettingsHandler::GetSetupSyncReplayPath() const { return Get(&Values::setupSyncReplayPath); }
Result<void> SettingsHandler::SetSetupSyncReplayPath(std::string path) {
  return Set(&Values::setupSyncReplayPath, std::move(path));
}

FilterList SettingsHandler::GetSetupSyncFilterList() const {
  std::lock_guard lock(settingsMu_);
  // A list of none reads as empty without being created, so a getter never changes what is saved.
  return values_.setupSyncFilterList.value_or(FilterList{});
}

Result<void> SettingsHandler::SetSetupSyncFilterListRule(std::int64_t carId, SetupSyncFilterRule rule) {
  logger_->Debug("Setting filter list rule", {{"id", carId}});
  std::lock_guard lock(settingsMu_);
  // The key is `carId`, whatever rule.CarId says; the rule is stored as it was given.
  ListOf(values_)[carId] = rule;
  return SaveLocked();
}

Result<void> SettingsHandler::SetSetupSyncFilterListRules(const std::vector<SetupSyncFilterRule>& rules) {
  logger_->Debug("Setting multiple filter list rules");
  std::lock_guard lock(settingsMu_);
  FilterList& list = ListOf(values_);
  for (const SetupSyncFilterRule& rule : rules) list[rule.CarId] = rule;
  return SaveLocked();
}

SettingsHandler::Added SettingsHandler::AddSetupSyncFilterListRules(const std::vector<SetupSyncFilterRule>& rules) {
  std::lock_guard lock(settingsMu_);
  FilterList& list = ListOf(values_);
  Added added;
  for (const SetupSyncFilterRule& rule : rules) {
    // emplace leaves an existing rule alone and reports whether it inserted. For two rules of one
    // new car the first wins and counts once, unlike in SetSetupSyncFilterListRules, where the
    // last wins.
    if (list.emplace(rule.CarId, rule).second) ++added.count;
  }
  // With nothing added, `saved` keeps its initial value, a success.
  if (added.count > 0) added.saved = SaveLocked();
  return added;
}

bool SettingsHandler::GetStartAtLogin() const { return Get(&Values::startAtLogin); }
Result<void> SettingsHandler::SetStartAtLogin(bool on) {
  // If the entry changes and the save then fails, the save's error is returned while the entry and
  // the value in memory both have the new state.
  if (Result<void> changed = startAtLogin_->SetStartAtLogin(on); !changed) return changed;
  return Set(&Values::startAtLogin, on);
}
bool SettingsHandler::GetAutoSyncFiles() const { return Get(&Values::autoSyncFiles); }
Result<void> SettingsHandler::SetAutoSyncFiles(bool on) { return Set(&Values::autoSyncFiles, on); }
bool SettingsHandler::GetUploadTelemetry() const { return Get(&Values::uploadTelemetry); }
Result<void> SettingsHandler::SetUploadTelemetry(bool on) { return Set(&Values::uploadTelemetry, on); }
bool SettingsHandler::GetUploadSetups() const { return Get(&Values::uploadSetups); }
Result<void> SettingsHandler::SetUploadSetups(bool on) { return Set(&Values::uploadSetups, on); }
bool SettingsHandler::GetUploadLapfiles() const { return Get(&Values::uploadLapfiles); }
Result<void> SettingsHandler::SetUploadLapfiles(bool on) { return Set(&Values::uploadLapfiles, on); }

Result<std::shared_ptr<SettingsHandler>> NewSettingsHandler(pathhandler::PathHandler paths,
                                                            std::shared_ptr<base::Logger> logger,
                                                            std::shared_ptr<startatlogin::StartAtLogin> startAtLogin,
                                                            bool development) {
  auto handler =
      std::make_shared<SettingsHandler>(std::move(paths), std::move(logger), std::move(startAtLogin), development);
  // Loaded before anyone else has the pointer. Damaged, missing or unwritable files come back as a
  // working handler; a file that can't be read gives an error and no handler.
  if (Result<void> loaded = handler->Load(); !loaded) return Fail(loaded.error());
  return handler;
}

}  // namespace kivo::settings
