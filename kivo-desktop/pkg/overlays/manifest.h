// Widget manifests: each widget folder's manifest.json read and normalised,
// the three kinds of setting with their declaration rules and value coercion,
// and the shared settings every widget receives. Plain values; thread-safe to
// read once made.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/filetree.h"

namespace kivo::overlays {

struct WidgetConfig;

// Setting values by setting id: numbers, texts or booleans.
using Values = std::map<std::string, nlohmann::json, std::less<>>;

struct SettingOption {
  std::string Value;
  std::string Label;
};

struct SettingPart {
  double Width = 0;     // at the manifest's default height
  double MinWidth = 0;  // 0 < MinWidth < Width: the part stretches
  bool Fallback = false;

  double LeastWidth() const { return MinWidth > 0 ? MinWidth : Width; }
  bool Stretches() const { return MinWidth > 0 && MinWidth < Width; }
};

struct Setting {
  std::string Id;
  std::string Type;  // "range", "choice" or "toggle"
  std::string Label;
  double Min = 0, Max = 0, Step = 0;
  std::string Format;
  std::vector<SettingOption> Options;
  nlohmann::json Default;
  std::optional<SettingPart> Part;
  std::string Needs;

  // The declaration rules; the error text names what is wrong.
  Result<void> Check() const;
  // Any value coerced to this setting; the default when it does not fit.
  nlohmann::json Validate(const nlohmann::json& value) const;
};

struct ManifestSize {
  int Width = 0, Height = 0, MinWidth = 0, MinHeight = 0, MaxHeight = 0;
  double MinAspectRatio = 0;
};

struct ManifestPosition {
  std::string Anchor;
  int OffsetX = 0, OffsetY = 0;
};

struct Manifest {
  std::string Id, Name, Version, Entry, Description, ReferenceLap;
  ManifestSize Size;
  ManifestPosition Position;
  std::vector<std::string> Modes;
  bool StartsOff = false;
  std::vector<std::string> Channels;
  std::vector<Setting> Settings;
  std::string FallbackPart;  // id of the fallback part setting; empty without parts
  double PartsBase = 0;      // the default width that belongs to no part

  const Setting* FindSetting(std::string_view id) const;
  // Every setting coerced; the fallback part on when no part is on.
  Values SettingValues(const Values& stored) const;
  // (mode, shown) for each of the manifest's modes, in order. `entry` may be null.
  std::vector<std::pair<std::string, bool>> ShownModes(const WidgetConfig* entry) const;
};

struct ParsedManifest {
  Manifest manifest;
  std::vector<std::string> warnings;
};

Result<ParsedManifest> ParseManifest(std::string_view bytes);

struct LoadedManifests {
  std::vector<Manifest> manifests;  // sorted by id
  std::vector<std::string> problems;
};

// Reads widgets/<id>/manifest.json of every widget folder of `pages`.
LoadedManifests LoadManifests(const base::FileTree& pages);

// One coerced value per setting (stored keys naming no setting are left out).
Values CoercedValues(const std::vector<Setting>& settings, const Values& stored);

// The settings every widget receives, stored once in overlays.json's "shared".
const std::vector<Setting>& SharedSettings();
const Setting* FindSharedSetting(std::string_view id);
Values SharedValues(const Values& stored);

// "a" → "\"a\"" with escapes, for ids in error texts.
std::string Quoted(std::string_view text);

}  // namespace kivo::overlays
