#include "pkg/settings/settings_handler.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "pkg/base/file.h"

namespace kivo::settings {

namespace {

using Json = nlohmann::json;
using Values = SettingsHandler::Values;

// Reads typed values out of JSON the way a struct decoder does: a value of
// the wrong type leaves its field empty and the first such mismatch is
// reported once the rest has been read; null leaves the field empty too.
class Decoder {
 public:
  void Text(const Json& object, const char* key, std::string& out) {
    if (const Json* value = Field(object, key, Json::value_t::string, "string")) out = value->get<std::string>();
  }
  void Bool(const Json& object, const char* key, bool& out) {
    if (const Json* value = Field(object, key, Json::value_t::boolean, "boolean")) out = value->get<bool>();
  }
  void Int64(const Json& object, const char* key, std::int64_t& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return;
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() >
                                         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      out = it->get<std::int64_t>();
      return;
    }
    Mismatch(key, "64-bit integer", *it);
  }
  void Rule(const Json& json, SetupSyncFilterRule& rule) {
    if (json.is_null()) return;
    if (!json.is_object()) return Mismatch("rule", "object", json);
    Int64(json, "carId", rule.CarId);
    Bool(json, "downloadSetups", rule.DownloadSetups);
    Bool(json, "downloadLapfiles", rule.DownloadLapfiles);
    Bool(json, "downloadReplays", rule.DownloadReplays);
  }
  void Rules(const Json& object, const char* key, std::optional<FilterList>& out) {
    const Json* value = Field(object, key, Json::value_t::object, "object");
    if (value == nullptr) return;
    FilterList list;
    for (const auto& [text, rule] : value->items()) {
      std::int64_t carId = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), carId);
      if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        Mismatch(key, "integer car id", Json(text));
        continue;
      }
      Rule(rule, list[carId]);
    }
    out = std::move(list);
  }

  void Mismatch(std::string_view key, std::string_view want, const Json& got) {
    Report(Errorf("cannot read {} {} into {}", got.type_name(), key, want));
  }
  void Report(Error err) {
    if (!error_) error_ = std::move(err);
  }
  Result<void> Outcome() const {
    if (error_) return Fail(*error_);
    return {};
  }

 private:
  const Json* Field(const Json& object, const char* key, Json::value_t type, std::string_view want) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    if (it->type() != type) {
      Mismatch(key, want, *it);
      return nullptr;
    }
    return &*it;
  }

  std::optional<Error> error_;
};

// The keys in file order, each with how it takes its default.
struct Key {
  const char* name;
  void (*takeDefault)(Values& values, const Values& defaults);
};

#define KIVO_SETTINGS_KEY(field) Key{#field, [](Values& v, const Values& d) { v.field = d.field; }}
constexpr Key kKeys[] = {
    KIVO_SETTINGS_KEY(setupSyncSetupPath),  KIVO_SETTINGS_KEY(setupSyncLapfilePath),
    KIVO_SETTINGS_KEY(setupSyncReplayPath), KIVO_SETTINGS_KEY(setupSyncFilterList),
    KIVO_SETTINGS_KEY(startAtLogin),        KIVO_SETTINGS_KEY(autoSyncFiles),
    KIVO_SETTINGS_KEY(uploadTelemetry),     KIVO_SETTINGS_KEY(uploadSetups),
    KIVO_SETTINGS_KEY(uploadLapfiles),
};
#undef KIVO_SETTINGS_KEY

// Every value that has the right type, starting from empty values.
Values DecodeValues(const Json& json, Decoder& decoder) {
  Values values;
  if (!json.is_object()) {
    decoder.Mismatch("settings", "object", json);
    return values;
  }
  decoder.Text(json, "setupSyncSetupPath", values.setupSyncSetupPath);
  decoder.Text(json, "setupSyncLapfilePath", values.setupSyncLapfilePath);
  decoder.Text(json, "setupSyncReplayPath", values.setupSyncReplayPath);
  decoder.Rules(json, "setupSyncFilterList", values.setupSyncFilterList);
  decoder.Bool(json, "startAtLogin", values.startAtLogin);
  decoder.Bool(json, "autoSyncFiles", values.autoSyncFiles);
  decoder.Bool(json, "uploadTelemetry", values.uploadTelemetry);
  decoder.Bool(json, "uploadSetups", values.uploadSetups);
  decoder.Bool(json, "uploadLapfiles", values.uploadLapfiles);
  return values;
}

std::string Encode(const Values& values) {
  nlohmann::ordered_json json;
  json["setupSyncSetupPath"] = values.setupSyncSetupPath;
  json["setupSyncLapfilePath"] = values.setupSyncLapfilePath;
  json["setupSyncReplayPath"] = values.setupSyncReplayPath;
  json["setupSyncFilterList"] = nullptr;
  if (values.setupSyncFilterList) {
    // Rules are written in the order of their keys' text ("10" before "9").
    std::vector<std::pair<std::string, const SetupSyncFilterRule*>> rules;
    for (const auto& [carId, rule] : *values.setupSyncFilterList) rules.emplace_back(std::to_string(carId), &rule);
    std::ranges::sort(rules, {}, &std::pair<std::string, const SetupSyncFilterRule*>::first);
    nlohmann::ordered_json list = nlohmann::ordered_json::object();
    for (const auto& [key, rule] : rules) list[key] = ToJson(*rule);
    json["setupSyncFilterList"] = std::move(list);
  }
  json["startAtLogin"] = values.startAtLogin;
  json["autoSyncFiles"] = values.autoSyncFiles;
  json["uploadTelemetry"] = values.uploadTelemetry;
  json["uploadSetups"] = values.uploadSetups;
  json["uploadLapfiles"] = values.uploadLapfiles;
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The filter list, made when there is none.
FilterList& ListOf(Values& values) {
  if (!values.setupSyncFilterList) values.setupSyncFilterList.emplace();
  return *values.setupSyncFilterList;
}

}  // namespace

nlohmann::ordered_json ToJson(const SetupSyncFilterRule& rule) {
  return {{"carId", rule.CarId},
          {"downloadSetups", rule.DownloadSetups},
          {"downloadLapfiles", rule.DownloadLapfiles},
          {"downloadReplays", rule.DownloadReplays}};
}

Result<SetupSyncFilterRule> RuleFromJson(const nlohmann::json& json) {
  SetupSyncFilterRule rule;
  Decoder decoder;
  decoder.Rule(json, rule);
  if (Result<void> ok = decoder.Outcome(); !ok) return Fail(ok.error());
  return rule;
}

Values Defaults() {
  Values values;
  values.setupSyncSetupPath = "Tilv Academy/{{.TrackName}}";
  values.setupSyncLapfilePath = "Tilv Academy/{{.CarName}}";
  values.setupSyncReplayPath = "Tilv Academy/{{.CarName}}";
  values.setupSyncFilterList = FilterList{};
  values.startAtLogin = true;
  values.autoSyncFiles = false;
  values.uploadTelemetry = true;
  values.uploadSetups = true;
  values.uploadLapfiles = true;
  return values;
}

SettingsHandler::SettingsHandler(pathhandler::PathHandler paths, std::shared_ptr<base::Logger> logger,
                                 std::shared_ptr<startatlogin::StartAtLogin> startAtLogin)
    : file_(paths.GetAppCachePath() / kFileName),
      paths_(std::move(paths)),
      logger_(std::move(logger)),
      startAtLogin_(std::move(startAtLogin)) {}

Result<void> SettingsHandler::Load() {
  const Values defaults = Defaults();
  Result<std::string> text;
  {
    std::lock_guard fileLock(fileMu_);
    text = base::ReadFile(file_);
  }
  if (!text && Is(text.error(), base::kNotFound)) {
    {
      std::lock_guard lock(settingsMu_);
      values_ = defaults;
    }
    return Save();
  }
  if (!text) return Fail(text.error());

  Json generic = Json::parse(*text, nullptr, false);
  std::set<std::string> present;
  if (generic.is_object()) {
    for (const auto& [key, value] : generic.items()) present.insert(key);
  } else {
    const char* what = generic.is_discarded() ? "settings.json is not valid JSON" : "settings.json is not an object";
    logger_->Warn("Could not generate settings map", {{"error", what}});
  }
  Decoder decoder;
  Values values;
  if (generic.is_discarded()) {
    decoder.Report(Error("settings.json is not valid JSON"));
  } else {
    values = DecodeValues(generic, decoder);
  }
  if (Result<void> typed = decoder.Outcome(); !typed) {
    logger_->Warn("Could not generate settings struct", {{"error", typed.error().message()}});
  }
  bool missing = false;
  for (const Key& key : kKeys) {
    if (present.contains(key.name)) continue;
    key.takeDefault(values, defaults);
    missing = true;
  }
  {
    std::lock_guard lock(settingsMu_);
    values_ = std::move(values);
  }
  if (missing) return Save();
  return {};
}

Result<void> SettingsHandler::Save() {
  std::lock_guard lock(settingsMu_);
  return SaveLocked();
}

Result<void> SettingsHandler::SaveLocked() {
  std::lock_guard fileLock(fileMu_);
  return base::WriteFileAtomic(file_, Encode(values_), kTempName);
}

template <class T>
Result<void> SettingsHandler::Set(T Values::*field, T value) {
  std::lock_guard lock(settingsMu_);
  values_.*field = std::move(value);
  return SaveLocked();
}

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
  return values_.setupSyncFilterList.value_or(FilterList{});
}

Result<void> SettingsHandler::SetSetupSyncFilterListRule(std::int64_t carId, SetupSyncFilterRule rule) {
  logger_->Debug("Setting filter list rule", {{"id", carId}});
  std::lock_guard lock(settingsMu_);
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
    if (list.emplace(rule.CarId, rule).second) ++added.count;
  }
  if (added.count > 0) added.saved = SaveLocked();
  return added;
}

bool SettingsHandler::GetStartAtLogin() const { return Get(&Values::startAtLogin); }
Result<void> SettingsHandler::SetStartAtLogin(bool on) {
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
                                                            std::shared_ptr<startatlogin::StartAtLogin> startAtLogin) {
  auto handler = std::make_shared<SettingsHandler>(std::move(paths), std::move(logger), std::move(startAtLogin));
  if (Result<void> loaded = handler->Load(); !loaded) return Fail(loaded.error());
  return handler;
}

}  // namespace kivo::settings
