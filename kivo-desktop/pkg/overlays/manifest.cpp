/*
 * Reads widget manifests, repairs what it can and reports the rest as text. ParseManifest decodes
 * the JSON through the VisitFields lists, then runs ApplyDefaults, KeepSettings and DeriveParts,
 * each working on the Manifest the one before left. Malformed JSON or a bad widget id is an error,
 * while a bad setting or mode is dropped with a warning; LoadManifests gathers both kinds as
 * problem lines. Stored values take another path: CoercedValues puts each through
 * Setting::Validate, so the result holds one value per declared setting.
 */
#include "pkg/overlays/manifest.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "pkg/base/json.h"
#include "pkg/base/record_json.h"
#include "pkg/overlays/config.h"

namespace kivo::overlays {

template <class R, class F>
requires base::FieldsOf<R, SettingOption>
void VisitFields(R& r, F&& f) {
  f("value", r.Value);
  f("label", r.Label);
}

template <class R, class F>
requires base::FieldsOf<R, SettingPart>
void VisitFields(R& r, F&& f) {
  f("width", r.Width);
  f("minWidth", r.MinWidth);
  f("fallback", r.Fallback);
}

template <class R, class F>
requires base::FieldsOf<R, Setting>
void VisitFields(R& r, F&& f) {
  f("id", r.Id);
  f("type", r.Type);
  f("label", r.Label);
  f("min", r.Min);
  f("max", r.Max);
  f("step", r.Step);
  f("format", r.Format);
  f("options", r.Options);
  // Kept as raw JSON because its proper type depends on "type"; Setting::Check compares the two.
  f("default", r.Default);
  f("part", r.Part);
  f("needs", r.Needs);
}

template <class R, class F>
requires base::FieldsOf<R, ManifestSize>
void VisitFields(R& r, F&& f) {
  f("width", r.Width);
  f("height", r.Height);
  f("minWidth", r.MinWidth);
  f("minHeight", r.MinHeight);
  f("maxHeight", r.MaxHeight);
  f("minAspectRatio", r.MinAspectRatio);
}

template <class R, class F>
requires base::FieldsOf<R, ManifestPosition>
void VisitFields(R& r, F&& f) {
  f("anchor", r.Anchor);
  f("offsetX", r.OffsetX);
  f("offsetY", r.OffsetY);
}

// FallbackPart and PartsBase are left out on purpose of this list: DeriveParts computes them, so a
// manifest cannot set them.
template <class R, class F>
requires base::FieldsOf<R, Manifest>
void VisitFields(R& r, F&& f) {
  f("id", r.Id);
  f("name", r.Name);
  f("version", r.Version);
  f("entry", r.Entry);
  f("description", r.Description);
  f("referenceLap", r.ReferenceLap);
  f("size", r.Size);
  f("position", r.Position);
  f("modes", r.Modes);
  f("startsOff", r.StartsOff);
  f("channels", r.Channels);
  f("settings", r.Settings);
}

namespace {

// The order here is also the order in which a manifest's modes come out.
constexpr std::array<std::string_view, 2> kModes = {"live", "replay"};

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAlnum(char c) { return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// ^[a-z0-9][a-z0-9-]{0,63}$
bool ValidWidgetId(std::string_view id) {
  // The empty test must come before id[0], which an empty view doesn't have.
  if (id.empty() || id.size() > 64 || !IsLowerAlnum(id[0])) return false;
  return std::ranges::all_of(id, [](char c) { return IsLowerAlnum(c) || c == '-'; });
}

// ^[A-Za-z0-9_-]{1,64}$
bool ValidSettingId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) { return IsAlnum(c) || c == '_' || c == '-'; });
}

// NaN compares false with both bounds, so the range tests in Check would let it through without
// this.
bool IsFiniteNumber(const nlohmann::json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

void ApplyDefaults(Manifest& m, std::vector<std::string>& warnings) {
  if (m.Name.empty()) m.Name = m.Id;
  if (m.Entry.empty()) m.Entry = "main.js";
  ManifestSize& size = m.Size;
  // The minimums are settled first because the width and height tests below measure against them.
  if (size.MinWidth <= 0) size.MinWidth = 50;
  if (size.MinHeight <= 0) size.MinHeight = 30;
  // A size under its minimum, a missing one (0) included, goes to the usual default or to the
  // minimum if that is larger. With minHeight 200 a height of 100 becomes 200; with the minimum of
  // 30 a height of 20 becomes 150.
  if (size.Width < size.MinWidth) size.Width = std::max(size.MinWidth, 300);
  if (size.Height < size.MinHeight) size.Height = std::max(size.MinHeight, 150);
  const std::string& anchor = m.Position.Anchor;
  if (anchor != "left" && anchor != "center" && anchor != "right") m.Position.Anchor = "left";

  std::vector<std::string> modes;
  for (const std::string& mode : m.Modes) {
    if (std::ranges::find(kModes, mode) == kModes.end()) warnings.push_back("unknown mode " + Quoted(mode));
  }
  // Walking the known modes instead of the manifest's list fixes the order and drops duplicates
  // and unknown names at once.
  for (std::string_view known : kModes) {
    if (std::ranges::find(m.Modes, known) != m.Modes.end()) modes.emplace_back(known);
  }
  m.Modes = std::move(modes);
  // Reached both when no modes were given and when none of them was known.
  if (m.Modes.empty()) m.Modes.assign(kModes.begin(), kModes.end());

  if (!m.ReferenceLap.empty() && m.ReferenceLap != "better" && m.ReferenceLap != "needed") {
    warnings.push_back("unknown referenceLap " + Quoted(m.ReferenceLap));
    m.ReferenceLap.clear();
  }
}

// Works in two passes: "needs" is resolved only after the list is final, so it may name a setting
// declared later, and one that names a dropped setting is cleared.
void KeepSettings(Manifest& m, std::vector<std::string>& warnings) {
  std::vector<Setting> kept;
  for (Setting& s : m.Settings) {
    if (auto ok = s.Check(); !ok) {
      warnings.push_back(ok.error().message());
    } else if (std::ranges::any_of(kept, [&](const Setting& k) { return k.Id == s.Id; })) {
      // The first valid declaration wins. One that failed Check isn't in kept, so it doesn't block
      // a later setting with the same id.
      warnings.push_back(fmt::format("setting {} declared twice", s.Id));
    } else if (FindSharedSetting(s.Id) != nullptr) {
      warnings.push_back(fmt::format("setting {} is shared by every overlay", s.Id));
    } else {
      kept.push_back(std::move(s));
    }
  }
  m.Settings = std::move(kept);
  for (Setting& s : m.Settings) {
    if (s.Needs.empty()) continue;
    // A setting that needs itself is treated like an unknown name. Only its Needs is cleared; the
    // setting stays.
    const Setting* named = s.Needs == s.Id ? nullptr : m.FindSetting(s.Needs);
    if (named == nullptr || named->Type != "toggle") {
      warnings.push_back(fmt::format("setting {} needs {}, which isn't another of its toggles", s.Id, Quoted(s.Needs)));
      s.Needs.clear();
    }
  }
}

// Needs the settings already filtered and the width already defaulted. A width of 300 with parts
// of 80 and 60 leaves a PartsBase of 160. The first part marked as fallback wins, and without a
// mark the first part declared is used.
void DeriveParts(Manifest& m, std::vector<std::string>& warnings) {
  const Setting* first_part = nullptr;
  double widths = 0;
  for (const Setting& s : m.Settings) {
    if (!s.Part) continue;
    widths += s.Part->Width;
    if (first_part == nullptr) first_part = &s;
    if (!s.Part->Fallback) continue;
    if (m.FallbackPart.empty()) {
      m.FallbackPart = s.Id;
    } else {
      warnings.push_back(fmt::format("setting {}: {} is already the fallback part", s.Id, m.FallbackPart));
    }
  }
  if (m.FallbackPart.empty() && first_part != nullptr) m.FallbackPart = first_part->Id;
  m.PartsBase = m.Size.Width - widths;
  if (m.PartsBase < 0) {
    m.PartsBase = 0;
    warnings.push_back("its parts are wider than the widget");
  }
}

// This setting doesn't pass through Check, so its default must be kept among its options by hand;
// Validate returns Default untested.
Setting SpeedUnits() {
  Setting s;
  s.Id = "speedUnits";
  s.Type = "choice";
  s.Label = "Speed units";
  s.Options = {{"kmh", "km/h"}, {"mph", "mph"}};
  s.Default = "kmh";
  return s;
}

}  // namespace

std::string Quoted(std::string_view text) { return base::Quote(text); }

Result<void> Setting::Check() const {
  if (!ValidSettingId(Id)) return Fail("bad setting id " + Quoted(Id));
  if (Type == "range") {
    // Written as negated comparisons so that a NaN fails too. Min equal to Max is refused, while a
    // Step of 0 is allowed and means no rounding.
    if (!(Min < Max) || !(Step >= 0)) return Fail(fmt::format("setting {}: bad range", Id));
    if (!IsFiniteNumber(Default) || Default.get<double>() < Min || Default.get<double>() > Max) {
      return Fail(fmt::format("setting {}: default outside the range", Id));
    }
  } else if (Type == "choice") {
    if (!Default.is_string() || Options.empty()) return Fail(fmt::format("setting {}: no options or default", Id));
    if (std::ranges::none_of(Options, [&](const SettingOption& o) { return Default == o.Value; })) {
      return Fail(fmt::format("setting {}: default is not an option", Id));
    }
  } else if (Type == "toggle") {
    if (!Default.is_boolean()) return Fail(fmt::format("setting {}: default is not a boolean", Id));
  } else {
    return Fail(fmt::format("setting {}: unknown type {}", Id, Quoted(Type)));
  }
  if (Part) {
    if (Type != "toggle") return Fail(fmt::format("setting {}: only a toggle can show a part", Id));
    // A MinWidth of 0 or one equal to Width passes; such a part has a fixed width.
    if (!(Part->Width > 0) || !(Part->MinWidth >= 0) || !(Part->Width >= Part->MinWidth)) {
      return Fail(fmt::format("setting {}: bad part width", Id));
    }
  }
  return {};
}

nlohmann::json Setting::Validate(const nlohmann::json& value) const {
  if (Type == "range") {
    if (!IsFiniteNumber(value)) return Default;
    double v = value.get<double>();
    // Steps count from Min, not from 0: with Min 1 and Step 2, 3.9 becomes 3. Rounding can
    // overshoot, so the clamp follows: with Min 0, Max 10 and Step 4, 10 rounds to 12 and is
    // brought back to 10.
    if (Step > 0) v = Min + std::round((v - Min) / Step) * Step;
    return std::clamp(v, Min, Max);
  }
  if (Type == "choice") {
    bool fits =
        value.is_string() && std::ranges::any_of(Options, [&](const SettingOption& o) { return value == o.Value; });
    return fits ? value : Default;
  }
  return value.is_boolean() ? value : Default;
}

// The pointer leads into Settings and is good only while that list is unchanged.
const Setting* Manifest::FindSetting(std::string_view id) const {
  auto it = std::ranges::find(Settings, id, &Setting::Id);
  return it == Settings.end() ? nullptr : &*it;
}

Values CoercedValues(const std::vector<Setting>& settings, const Values& stored) {
  Values values;
  for (const Setting& s : settings) {
    auto it = stored.find(s.Id);
    values[s.Id] = it == stored.end() ? s.Default : s.Validate(it->second);
  }
  return values;
}

Values Manifest::SettingValues(const Values& stored) const {
  Values values = CoercedValues(Settings, stored);
  if (FallbackPart.empty()) return values;
  // Only settings with a part count, so an ordinary toggle that is on doesn't hold back the
  // fallback. The fallback is then switched on even if it was stored as false.
  bool any_on = std::ranges::any_of(Settings, [&](const Setting& s) { return s.Part && values[s.Id] == true; });
  if (!any_on) values[FallbackPart] = true;
  return values;
}

std::vector<std::pair<std::string, bool>> Manifest::ShownModes(const WidgetConfig* entry) const {
  std::vector<std::pair<std::string, bool>> shown;
  for (const std::string& mode : Modes) {
    bool on = !StartsOff;
    if (entry != nullptr) {
      // A stored choice for the mode beats StartsOff. Modes stored in the entry but not declared
      // by the manifest are ignored.
      if (auto it = entry->Shown.find(mode); it != entry->Shown.end()) on = it->second;
    }
    shown.emplace_back(mode, on);
  }
  return shown;
}

Result<ParsedManifest> ParseManifest(std::string_view bytes) {
  auto json = base::ParseJson(bytes);
  if (!json) return Fail(json.error());
  ParsedManifest parsed;
  if (!json->is_object()) return Fail(Errorf("cannot read {} value into object", json->type_name()));
  if (auto ok = base::FromJsonValue(*json, parsed.manifest); !ok) return Fail(ok.error());
  Manifest& m = parsed.manifest;
  // Comes before the defaults because an empty name is filled from the id.
  if (!ValidWidgetId(m.Id)) return Fail("bad widget id " + Quoted(m.Id));
  ApplyDefaults(m, parsed.warnings);
  KeepSettings(m, parsed.warnings);
  DeriveParts(m, parsed.warnings);
  return parsed;
}

LoadedManifests LoadManifests(const base::FileTree& pages) {
  LoadedManifests loaded;
  auto entries = pages.List("widgets");
  if (!entries) {
    loaded.problems.push_back("no widgets: " + entries.error().message());
    return loaded;
  }
  for (const base::DirEntry& entry : *entries) {
    if (!entry.isDir) continue;
    auto bytes = pages.Read("widgets/" + entry.name + "/manifest.json");
    // A failed read becomes the same kind of result as a failed parse, so one branch below reports
    // both and the remaining widgets still load.
    auto parsed = bytes ? ParseManifest(*bytes) : Fail(std::move(bytes.error()));
    if (!parsed) {
      loaded.problems.push_back(fmt::format("{}: {}", entry.name, parsed.error().message()));
      continue;
    }
    // Folder names are unique within a directory, so requiring the id to match also keeps two
    // loaded manifests from sharing one.
    if (parsed->manifest.Id != entry.name) {
      loaded.problems.push_back(fmt::format("{}: manifest id is {}", entry.name, Quoted(parsed->manifest.Id)));
      continue;
    }
    for (const std::string& warning : parsed->warnings) {
      loaded.problems.push_back(fmt::format("{}: {} (skipped)", parsed->manifest.Id, warning));
    }
    loaded.manifests.push_back(std::move(parsed->manifest));
  }
  // Only the manifests are sorted; the problems stay in listing order.
  std::ranges::sort(loaded.manifests, {}, &Manifest::Id);
  return loaded;
}

const std::vector<Setting>& SharedSettings() {
  // Built once on first use and kept until the program ends, so pointers from FindSharedSetting
  // stay valid.
  static const std::vector<Setting> shared = {SpeedUnits()};
  return shared;
}

const Setting* FindSharedSetting(std::string_view id) {
  const auto& shared = SharedSettings();
  auto it = std::ranges::find(shared, id, &Setting::Id);
  return it == shared.end() ? nullptr : &*it;
}

Values SharedValues(const Values& stored) { return CoercedValues(SharedSettings(), stored); }

}  // namespace kivo::overlays
