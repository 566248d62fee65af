/*
 * Turns the window's named calls into calls on the setup sync client. Methods builds a table of
 * names and functions, and base::BindMethods puts them under the full binding name. Each function
 * checks its JSON arguments first, then calls the client and gives back JSON or the error. The
 * three folder kinds share the same get, set and example functions, told apart by the FolderId
 * they capture.
 */
#include "pkg/services/setupsync/bindings.h"

namespace kivo::setupsync {

namespace {

using Json = nlohmann::ordered_json;
using Args = nlohmann::json;
using base::NoValue;
using Method = base::MethodCall;

// The argument at `i` as T, or an error naming it.
template <class T>
Result<T> Arg(const Args& args, std::size_t i) {
  // A null counts as missing, like an index past the end. Errors count from 1, so index 0 is
  // reported as "missing argument 1".
  if (!args.is_array() || i >= args.size() || args[i].is_null()) return Fail(Errorf("missing argument {}", i + 1));
  const Args& a = args[i];
  if constexpr (std::is_same_v<T, bool>) {
    if (a.is_boolean()) return a.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (a.is_string()) return a.get<std::string>();
  } else {
    // For other types the JSON itself is returned unchecked, and the caller has to test its shape.
    return a;
  }
  return Fail(Errorf("argument {} has the wrong type", i + 1));
}

// Car ids become text because JSON object keys are strings: the rule for car 7 is found under "7".
Json FilterListJson(const settings::FilterList& rules) {
  Json out = Json::object();
  for (const auto& [car, rule] : rules) out[std::to_string(car)] = settings::ToJson(rule);
  return out;
}

Method GetPath(Client& c, FolderId id) {
  return [&c, id](const Args&) -> Result<Json> { return Json(c.GetFolder(id)); };
}

Method SetPath(Client& c, FolderId id) {
  return [&c, id](const Args& a) -> Result<Json> {
    auto typed = Arg<std::string>(a, 0);
    if (!typed) return Fail(typed.error());
    auto saved = c.SetFolder(id, *typed);
    if (!saved) return Fail(std::move(saved.error()));
    // Answers with the text SetFolder stored, which may differ from what was typed because it has
    // been normalised.
    return Json(*saved);
  };
}

Method ExamplePath(Client& c, FolderId id) {
  return [&c, id](const Args& a) -> Result<Json> {
    auto typed = Arg<std::string>(a, 0);
    if (!typed) return Fail(typed.error());
    auto example = c.GetFolderExample(id, *typed);
    if (!example) return Fail(std::move(example.error()));
    return Json{{"template", example->Template}, {"path", example->Path}};
  };
}

Result<settings::SetupSyncFilterRule> Rule(const Args& json) {
  // Refuses lists, numbers and text here, so that RuleFromJson is given nothing but an object.
  if (!json.is_object()) return Fail("a filter rule is needed");
  return settings::RuleFromJson(json);
}

}  // namespace

std::vector<BoundMethod> Bindings::Methods() {
  // The functions capture the client and not this object, so they depend on the client's lifetime
  // only.
  Client& c = client_;
  std::vector<std::pair<std::string, Method>> table = {
      {"GetStatus",
       [&c](const Args&) -> Result<Json> {
         return Json{{"isDownloading", c.IsDownloading()}};
       }},
      {"Start",
       [&c](const Args&) -> Result<Json> {
         // Succeeds once the missing files are queued; the downloads follow on the client's
         // worker.
         if (auto synced = c.SyncNow(); !synced) return Fail(std::move(synced.error()));
         return Json(nullptr);
       }},
      {"Stop",
       [&c](const Args&) -> Result<Json> {
         c.ClearQueue();
         return Json(nullptr);
       }},
      {"GetAutoSyncFiles", [&c](const Args&) -> Result<Json> { return Json(c.GetAutoSyncFiles()); }},
      {"SetAutoSyncFiles",
       [&c](const Args& a) -> Result<Json> {
         // Only a JSON boolean passes; the text "on" is refused as the wrong type.
         auto on = Arg<bool>(a, 0);
         if (!on) return Fail(on.error());
         return NoValue(c.SetAutoSyncFiles(*on));
       }},
      {"GetSetupPath", GetPath(c, FolderId::kSetups)},
      {"GetExampleSetupPath", ExamplePath(c, FolderId::kSetups)},
      {"SetSetupPath", SetPath(c, FolderId::kSetups)},
      {"GetLapfilePath", GetPath(c, FolderId::kLapfiles)},
      {"GetExampleLapfilePath", ExamplePath(c, FolderId::kLapfiles)},
      {"SetLapfilePath", SetPath(c, FolderId::kLapfiles)},
      {"GetReplayPath", GetPath(c, FolderId::kReplays)},
      {"GetExampleReplayPath", ExamplePath(c, FolderId::kReplays)},
      {"SetReplayPath", SetPath(c, FolderId::kReplays)},
      {"GetFilterList", [&c](const Args&) -> Result<Json> { return FilterListJson(c.GetFilterList()); }},
      {"SetFilterListRule",
       [&c](const Args& a) -> Result<Json> {
         auto json = Arg<Args>(a, 0);
         if (!json) return Fail(json.error());
         auto rule = Rule(*json);
         if (!rule) return Fail(std::move(rule.error()));
         return NoValue(c.SetFilterListRule(*rule));
       }},
      {"SetFilterListRules",
       [&c](const Args& a) -> Result<Json> {
         auto json = Arg<Args>(a, 0);
         if (!json) return Fail(json.error());
         if (!json->is_array()) return Fail("argument 1 has the wrong type");
         // All rules are read before the client sees one, so a bad third rule leaves the first two
         // unstored as well.
         std::vector<settings::SetupSyncFilterRule> rules;
         for (const Args& item : *json) {
           auto rule = Rule(item);
           if (!rule) return Fail(std::move(rule.error()));
           rules.push_back(*rule);
         }
         return NoValue(c.SetFilterListRules(rules));
       }},
      {"GetLogs", [&c](const Args&) -> Result<Json> { return activitylog::ToJson(c.GetLogs()); }},
  };
  return base::BindMethods(kBindingsName, std::move(table));
}

}  // namespace kivo::setupsync
