/*
 * Keeps the overlays' settings in memory and in overlays.json, with the comparison laps remembered
 * per key. Open reads the file, drops unreadable laps, and salvages what it can from a damaged
 * file before replacing it. Readers and changes then share one config under mu_. Update and
 * TryUpdate write at once, while Change only marks the config unsaved until a Flush or another
 * write. Every write goes through Write, which expects mu_ to be held and leaves the config marked
 * unsaved when it fails.
 */
#include "pkg/overlays/config.h"

#include "pkg/base/damaged_file.h"
#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/base/json_salvage.h"
#include "pkg/base/record_json.h"
#include "pkg/reference/candidate.h"

namespace kivo::overlays {

// One field list serves both directions, encoding and decoding, so changing a key here also stops
// existing files from being read under the old one.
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
constexpr std::string_view kNotSaved = "the overlays' settings couldn't be saved";

}  // namespace

std::string EncodeConfig(const Config& config) {
  return base::DumpHtmlSafeIndented(base::ToJsonValue<nlohmann::ordered_json>(config), 2);
}

// The object check comes first so that text such as [] gives "cannot read array value into
// object".
Result<Config> DecodeConfig(std::string_view text) {
  auto json = base::ParseOrderedJson(text);
  if (!json) return Fail(json.error());
  if (!json->is_object()) return Fail(Errorf("cannot read {} value into object", json->type_name()));
  Config config;
  if (auto ok = base::FromJsonValue(*json, config); !ok) return Fail(ok.error());
  return config;
}

// Judges each entry alone, so one bad lap doesn't cost the others. The candidate is parsed only as
// a test and the entry stays as JSON. An entry "1:5:9" holding 7 is dropped with "cannot read
// number comparisonLaps.1:5:9 into object".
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

// The config without its unreadable comparison laps, each told.
Config Clean(Config config, const std::function<void(const Error&)>& on_dropped) {
  for (const auto& err : DropUnreadableComparisonLaps(config)) {
    if (on_dropped) on_dropped(err);
  }
  return config;
}

// What a damaged file still holds: the values completed before a cut, each
// field of the right type.
Config ReadableConfig(std::string_view text) {
  Config config;
  auto json = base::ParseOrderedJson(text);
  auto object = json && json->is_object() ? std::optional(std::move(*json)) : base::SalvageOrderedJsonObject(text);
  // The result is ignored on purpose: a field that can't be read must not discard those that can.
  if (object) (void)base::FromJsonValue(*object, config);
  return config;
}

}  // namespace

Result<std::unique_ptr<ConfigStore>> ConfigStore::Open(const std::filesystem::path& cache_dir,
                                                       const OnDamaged& on_damaged,
                                                       const std::function<void(const Error&)>& on_dropped) {
  std::filesystem::path path = cache_dir / kFileName;
  auto text = base::ReadFile(path, kMaxFileBytes);
  // No file yet is not damage: the defaults apply, and nothing is written until a change is saved.
  if (!text && Is(text.error(), base::kNotFound)) {
    return std::unique_ptr<ConfigStore>(new ConfigStore(std::move(path), Config{}));
  }
  std::unique_ptr<ConfigStore> store(new ConfigStore(path, Config{}));
  if (!text && Is(text.error(), base::kNotRegular)) {
    // A folder or a pipe holds no choices: it is moved away whole, and the
    // defaults take its place. A folder that can't be moved fails every
    // write (saying so) until the user moves it.
    on_damaged(text.error(), base::SetDamagedAside(path));
    return store;
  }
  // Other read errors fail the open and leave the file alone. A file past the limit goes on as
  // damaged, but with no text to salvage it yields the defaults.
  if (!text && !Is(text.error(), base::kPastLimit)) return Fail(std::move(text.error()));
  auto decoded = text ? DecodeConfig(*text) : Fail(text.error());
  if (decoded) {
    Config config = Clean(std::move(*decoded), on_dropped);
    std::lock_guard lock(store->mu_);
    store->config_ = std::move(config);
    return store;
  }
  // The damaged file stays at its name until what was read of it is written
  // in its place: a failed write leaves it there, to be read again.
  Config readable = text ? Clean(ReadableConfig(*text), on_dropped) : Config{};
  std::filesystem::path kept_as;
  Result<void> written;
  {
    std::lock_guard lock(store->mu_);
    store->config_ = std::move(readable);
    // Set before the write, since it makes Write replace the file through ReplaceDamaged instead
    // of simply overwriting it.
    store->damaged_ = true;
    written = store->Write(&kept_as);
  }
  // Reports why the file was damaged and either where it was kept or why the write failed. The
  // store is returned in both cases.
  on_damaged(decoded.error(), written ? Result<std::filesystem::path>(std::move(kept_as)) : Fail(written.error()));
  return store;
}

void ConfigStore::Read(const std::function<void(const Config&)>& reader) const {
  std::lock_guard lock(mu_);
  reader(config_);
}

// A failed write doesn't undo the change: it stays in memory, and a later Flush tries to save it
// again.
Result<void> ConfigStore::Update(const std::function<void(Config&)>& change) {
  std::lock_guard lock(mu_);
  change(config_);
  return Write();
}

// A change that fails skips the write but isn't rolled back, so it must do its checks before it
// edits the config.
Result<void> ConfigStore::TryUpdate(const std::function<Result<void>(Config&)>& change) {
  std::lock_guard lock(mu_);
  if (auto ok = change(config_); !ok) return ok;
  return Write();
}

void ConfigStore::Change(const std::function<void(Config&)>& change) {
  std::lock_guard lock(mu_);
  change(config_);
  unsaved_ = true;
}

Result<void> ConfigStore::Flush() {
  std::lock_guard lock(mu_);
  if (!unsaved_) return {};
  return Write();
}

Result<void> ConfigStore::Write(std::filesystem::path* kept_as) {
  unsaved_ = true;  // until the write succeeds, so that a later Flush tries again
  std::string text = EncodeConfig(config_);
  // The same limit applies when Open reads, so a larger file would be treated as damaged on the
  // next start.
  if (text.size() > kMaxFileBytes) {
    return Fail(Errorf("{}: overlays.json would hold {} bytes, {} at most", kNotSaved, text.size(), kMaxFileBytes));
  }
  if (!damaged_) {
    if (auto written = base::WriteFileAtomic(path_, text, kTempName); !written) {
      return Fail(Wrap(written.error(), kNotSaved));
    }
  } else {
    auto kept = base::ReplaceDamaged(path_, text, kTempName);
    if (!kept) return Fail(Wrap(kept.error(), kNotSaved));
    // Cleared only once the replacement has succeeded, so a retry after a failure still keeps the
    // damaged file.
    damaged_ = false;
    if (kept_as != nullptr) *kept_as = std::move(*kept);
  }
  unsaved_ = false;
  return {};
}

// Creates the entry if there is none and sets its name to the map key, so the two can't differ.
WidgetConfig& EntryFor(Config& config, const std::string& widget) {
  WidgetConfig& entry = config.Widgets[widget];
  entry.Widget = widget;
  return entry;
}

}  // namespace kivo::overlays
