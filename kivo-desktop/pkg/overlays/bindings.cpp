/*
 * Turns the main window's JSON calls into calls on the overlay service. A table pairs each method
 * name with a lambda that checks its arguments through Arg(), calls the service and gives back
 * JSON or an error; BindMethods() then registers the table under kBindingsName. Arguments are
 * checked before the service is called, so a bad list changes nothing.
 */
#include "pkg/overlays/bindings.h"

namespace kivo::overlays {

namespace {

using Json = nlohmann::ordered_json;
using Args = nlohmann::json;
using base::NoValue;

// The argument at `i` as T, or an error naming it.
template <class T>
Result<T> Arg(const Args& args, std::size_t i) {
  // Indexes count from 0 but messages from 1: an empty list read at index 0 gives "missing
  // argument 1". A value that isn't an array is reported the same way. Arguments beyond those a
  // method reads are ignored.
  if (!args.is_array() || i >= args.size()) return Fail(Errorf("missing argument {}", i + 1));
  const Args& a = args[i];
  // Types are not converted: 1 or "true" is no bool. Asking for Args passes on whatever JSON is
  // there, null included.
  if constexpr (std::is_same_v<T, bool>) {
    if (a.is_boolean()) return a.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (a.is_string()) return a.get<std::string>();
  } else {
    return a;
  }
  return Fail(Errorf("argument {} has the wrong type", i + 1));
}

}  // namespace

std::vector<BoundMethod> Bindings::Methods() {
  // The lambdas capture the service and not this object, so the returned methods may outlive the
  // Bindings but not the service.
  Service& s = service_;
  std::vector<std::pair<std::string, base::MethodCall>> table = {
      {"GetOverlayState",
       [&s](const Args&) -> Result<Json> {
         auto state = s.GetState();
         if (!state) return Fail(std::move(state.error()));
         return StateJson(*state);
       }},
      {"SetOverlaysEnabled",
       [&s](const Args& a) -> Result<Json> {
         auto on = Arg<bool>(a, 0);
         if (!on) return Fail(on.error());
         return NoValue(s.SetEnabled(*on));
       }},
      {"SetOverlayEditMode",
       [&s](const Args& a) -> Result<Json> {
         auto on = Arg<bool>(a, 0);
         if (!on) return Fail(on.error());
         return NoValue(s.SetEditMode(*on));
       }},
      {"SetOverlayShown",
       [&s](const Args& a) -> Result<Json> {
         auto widget = Arg<std::string>(a, 0);
         auto mode = Arg<std::string>(a, 1);
         auto shown = Arg<bool>(a, 2);
         // Checked in order, so the first bad argument is the one reported.
         if (!widget) return Fail(widget.error());
         if (!mode) return Fail(mode.error());
         if (!shown) return Fail(shown.error());
         return NoValue(s.SetWidgetShown(*widget, *mode, *shown));
       }},
      {"SetOverlaySetting",
       [&s](const Args& a) -> Result<Json> {
         auto widget = Arg<std::string>(a, 0);
         auto setting = Arg<std::string>(a, 1);
         // Kept as raw JSON, since its type depends on the setting.
         auto value = Arg<Args>(a, 2);
         if (!widget) return Fail(widget.error());
         if (!setting) return Fail(setting.error());
         if (!value) return Fail(value.error());
         return NoValue(s.SetWidgetSetting(*widget, *setting, *value));
       }},
      {"SetSharedOverlaySetting",
       [&s](const Args& a) -> Result<Json> {
         auto setting = Arg<std::string>(a, 0);
         auto value = Arg<Args>(a, 1);
         if (!setting) return Fail(setting.error());
         if (!value) return Fail(value.error());
         return NoValue(s.SetSharedSetting(*setting, *value));
       }},
      {"ResetOverlay",
       [&s](const Args& a) -> Result<Json> {
         auto widget = Arg<std::string>(a, 0);
         if (!widget) return Fail(widget.error());
         return NoValue(s.ResetWidget(*widget));
       }},
      {"SetComparisonLap",
       [&s](const Args& a) -> Result<Json> {
         auto id = Arg<std::string>(a, 0);
         if (!id) return Fail(id.error());
         return NoValue(s.SetComparisonLap(*id));
       }},
      {"RefreshComparisonLaps", [&s](const Args&) -> Result<Json> { return NoValue(s.RefreshComparisonLaps()); }},
  };
  return base::BindMethods(kBindingsName, std::move(table));
}

}  // namespace kivo::overlays
