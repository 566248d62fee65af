// The overlay state the main window reads, and its JSON form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/live/session.h"
#include "pkg/overlays/manifest.h"

namespace kivo::overlays {

struct ModeState {
  std::string Mode;
  bool Shown = false;
};

struct WidgetState {
  std::string Instance, Widget, Name, Description, ReferenceLap;
  std::vector<ModeState> Modes;
  std::vector<Setting> Settings;
  overlays::Values Values;
};

struct SharedState {
  std::vector<Setting> Settings;
  overlays::Values Values;
};

struct ComparisonList {
  std::string Status = "searching";
  std::string Problem;
  std::vector<nlohmann::ordered_json> Laps;  // one option object per lap
};

// What comparison-lap selection reports; without a comparison source it is
// the "unsupported" state with both lists still searching.
struct ComparisonState {
  std::string Status = "unsupported";
  std::string Problem;
  ComparisonList Datapacks, Own;
  std::string Selected;
  bool Loading = false, Shown = false;
  std::string LoadProblem;
};

struct State {
  bool Enabled = false, EditMode = false;
  std::string Status, Problem;
  std::optional<live::Session> Session;
  std::vector<WidgetState> Widgets;
  SharedState Shared;
  ComparisonState Comparison;
};

nlohmann::ordered_json SettingJson(const Setting& s);
nlohmann::ordered_json StateJson(const State& state);

}  // namespace kivo::overlays
