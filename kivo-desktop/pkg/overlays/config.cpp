#include "pkg/overlays/config.h"

#include "pkg/base/damaged_file.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/json_salvage.h"
#include "pkg/base/record_json.h"
#include "pkg/reference/candidate.h"

namespace kivo::overlays {

template <class R, class F>
requires base::FieldsOf<R, WidgetConfig>
void VisitFields(R& r, F&& f) {
  f("widget", r.Widget);
  f("shown", r.Shown, base::kOmitEmpty);
  f("anchor", r.Anchor, base::kOmitEmpty);
  f("offsetX", r.OffsetX, base::kOmitEmpty);
  f("offsetY", r.OffsetY, base::kOmitEmpty);
  f("width", r.Width, base::kOmitEmpty);
  f("height", r.Height, base::kOmitEmpty);
  f("settings", r.Settings, base::kOmitEmpty);
}

template <class R, class F>
requires base::FieldsOf<R, Config>
void VisitFields(R& r, F&& f) {
  f("enabled", r.Enabled);
  f("widgets", r.Widgets);
  f("shared", r.Shared, base::kOmitEmpty);
  f("comparisonLaps", r.ComparisonLaps, base::kOmitEmpty);
}

namespace {

constexpr const char* kFileName = "overlays.json";
constexpr const char* kTempName = "overlays.json.tmp";

}  // namespace

std::string EncodeConfig(const Config& config) {
  return base::DumpHtmlSafeIndented(base::ToJsonValue<nlohmann::ordered_json>(config), 2);
}

Result<Config> DecodeConfig(std::string_view text) {
  auto json = base::ParseOrderedJson(text);
  if (!json) return Fail(json.error());
  if (!json->is_object()) return Fail(Errorf("cannot read {} value into object", json->type_name()));
  Config config;
  if (auto ok = base::FromJsonValue(*json, config); !ok) return Fail(ok.error());
  return config;
}

std::vector<Error> DropUnreadableComparisonLaps(Config& config) {
  std::vector<Error> dropped;
  std::erase_if(config.ComparisonLaps, [&](const auto& entry) {
    const auto& [key, lap] = entry;
    if (!lap.is_object()) {
      dropped.push_back(Errorf("cannot read {} comparisonLaps.{} into object", lap.type_name(), key));
      return true;
    }
    reference::Candidate candidate;
    auto ok = base::FromJsonValue(lap, candidate);
    if (!ok) dropped.push_back(Wrap(ok.error(), "comparisonLaps." + key));
    return !ok;
  });
  return dropped;
}

namespace {

// What a damaged file still holds: the values completed before a cut, each
// field of the right type.
Config ReadableConfig(std::string_view text) {
  Config config;
  auto json = base::ParseOrderedJson(text);
  auto object = json && json->is_object() ? std::optional(std::move(*json)) : base::SalvageOrderedJsonObject(text);
  if (object) (void)base::FromJsonValue(*object, config);
  return config;
}

}  // namespace

Result<std::unique_ptr<ConfigStore>> ConfigStore::Open(const std::filesystem::path& cache_dir,
                                                       const OnDamaged& on_damaged,
                                                       const std::function<void(const Error&)>& on_dropped) {
  std::filesystem::path path = cache_dir / kFileName;
  Config config;
  auto text = base::ReadFile(path);
  if (!text && !Is(text.error(), base::kNotFound)) return Fail(std::move(text.error()));
  if (text) {
    if (auto decoded = DecodeConfig(*text)) {
      config = std::move(*decoded);
    } else {
      // The user's own choices go before anything is written over them.
      auto kept = base::KeepDamagedCopy(path, *text);
      if (!kept) return Fail(Wrap(std::move(kept.error()), "overlays.json can't be read and can't be kept"));
      config = ReadableConfig(*text);
      on_damaged(decoded.error(), *kept);
    }
    for (const auto& err : DropUnreadableComparisonLaps(config)) {
      if (on_dropped) on_dropped(err);
    }
  }
  return std::unique_ptr<ConfigStore>(new ConfigStore(std::move(path), std::move(config)));
}

void ConfigStore::Read(const std::function<void(const Config&)>& reader) const {
  std::lock_guard lock(mu_);
  reader(config_);
}

Result<void> ConfigStore::Update(const std::function<void(Config&)>& change) {
  std::lock_guard lock(mu_);
  change(config_);
  return Write();
}

Result<void> ConfigStore::TryUpdate(const std::function<Result<void>(Config&)>& change) {
  std::lock_guard lock(mu_);
  if (auto ok = change(config_); !ok) return ok;
  return Write();
}

Result<void> ConfigStore::Write() { return base::WriteFileAtomic(path_, EncodeConfig(config_), kTempName); }

WidgetConfig& EntryFor(Config& config, const std::string& widget) {
  WidgetConfig& entry = config.Widgets[widget];
  entry.Widget = widget;
  return entry;
}

}  // namespace kivo::overlays
