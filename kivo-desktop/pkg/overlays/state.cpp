/*
 * Builds the JSON form of the overlay state from the inside out. StateJson is the entry point: it
 * converts each widget, the shared settings and the comparison state through the helpers, which
 * all return fresh values and leave the state untouched. Widget settings and shared settings go
 * through the same SettingJson, so a change to its keys shows up in both places. The ordered JSON
 * type keeps keys in the order they are inserted.
 */
#include "pkg/overlays/state.h"

namespace kivo::overlays {

namespace {

using Json = nlohmann::ordered_json;

Json ValuesJson(const Values& values) {
  // Starting from an explicit object makes empty values come out as {} rather than null.
  Json object = Json::object();
  for (const auto& [id, value] : values) object[id] = value;
  return object;
}

Json SettingsJson(const std::vector<Setting>& settings) {
  // Likewise, an empty list stays [] rather than null.
  Json list = Json::array();
  for (const Setting& s : settings) list.push_back(SettingJson(s));
  return list;
}

Json ListJson(const ComparisonList& list) {
  Json laps = Json::array();
  for (const Json& lap : list.Laps) laps.push_back(lap);
  return {{"status", list.Status}, {"problem", list.Problem}, {"laps", laps}};
}

Json ComparisonJson(const ComparisonState& c) {
  return {{"status", c.Status},     {"problem", c.Problem},        {"datapacks", ListJson(c.Datapacks)},
          {"own", ListJson(c.Own)}, {"selected", c.Selected},      {"loading", c.Loading},
          {"shown", c.Shown},       {"loadProblem", c.LoadProblem}};
}

Json WidgetJson(const WidgetState& w) {
  Json modes = Json::array();
  // The braced pairs become one object per mode, appended to the array.
  for (const ModeState& m : w.Modes) modes.push_back({{"mode", m.Mode}, {"shown", m.Shown}});
  return {{"instance", w.Instance},
          {"widget", w.Widget},
          {"name", w.Name},
          {"description", w.Description},
          {"referenceLap", w.ReferenceLap},
          {"modes", modes},
          {"settings", SettingsJson(w.Settings)},
          {"values", ValuesJson(w.Values)}};
}

}  // namespace

Json SettingJson(const Setting& s) {
  Json object = Json::object();
  object["id"] = s.Id;
  object["type"] = s.Type;
  object["label"] = s.Label;
  object["min"] = s.Min;
  object["max"] = s.Max;
  object["step"] = s.Step;
  object["format"] = s.Format;
  // Stays null when the setting has no options; the first push_back turns null into an array.
  Json options = nullptr;
  for (const SettingOption& o : s.Options) options.push_back({{"value", o.Value}, {"label", o.Label}});
  object["options"] = options;
  object["default"] = s.Default;
  if (s.Part) {
    Json part = {{"width", s.Part->Width}};
    // Optional keys are written only when they carry something: a part without a least width or
    // fallback is just its width.
    if (s.Part->MinWidth > 0) part["minWidth"] = s.Part->MinWidth;
    if (s.Part->Fallback) part["fallback"] = true;
    object["part"] = part;
  }
  if (!s.Needs.empty()) object["needs"] = s.Needs;
  return object;
}

Json StateJson(const State& state) {
  Json widgets = Json::array();
  for (const WidgetState& w : state.Widgets) widgets.push_back(WidgetJson(w));
  // No session is written as an explicit null, so the key is present either way.
  Json session = nullptr;
  if (state.Session) session = *state.Session;
  Json shared = {{"settings", SettingsJson(state.Shared.Settings)}, {"values", ValuesJson(state.Shared.Values)}};
  return {{"enabled", state.Enabled}, {"editMode", state.EditMode},
          {"status", state.Status},   {"problem", state.Problem},
          {"session", session},       {"widgets", widgets},
          {"shared", shared},         {"comparison", ComparisonJson(state.Comparison)}};
}

}  // namespace kivo::overlays
