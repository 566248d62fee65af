/*
 * Turns the window's calls into calls on the upload client and their results into JSON. Methods
 * builds a table from short names to functions and hands it to BindMethods with the common prefix.
 * Getters ignore their arguments, the three setters share Switch, and the import first asks the
 * dialog for a path.
 */
#include "pkg/services/telemetryupload/bindings.h"

namespace kivo::telemetryupload {

namespace {

using Json = nlohmann::ordered_json;
using Args = nlohmann::json;
using base::NoValue;

// The argument at `i` as a bool, or an error naming it.
Result<bool> BoolArg(const Args& args, std::size_t i) {
  // The check is on a zero-based index but the text counts from one: i = 0 gives "missing argument
  // 1".
  if (!args.is_array() || i >= args.size()) return Fail(Errorf("missing argument {}", i + 1));
  if (!args[i].is_boolean()) return Fail(Errorf("argument {} has the wrong type", i + 1));
  return args[i].get<bool>();
}

// Holds the client by reference, so it must outlive the function. A bad argument fails before the
// setter is called.
std::function<Result<Json>(const Args&)> Switch(Result<void> (Client::*set)(bool), Client& c) {
  return [&c, set](const Args& a) -> Result<Json> {
    auto on = BoolArg(a, 0);
    if (!on) return Fail(on.error());
    return NoValue((c.*set)(*on));
  };
}

}  // namespace

nlohmann::ordered_json ToJson(const Status& status) {
  nlohmann::ordered_json data = {{"state", status.State}, {"waiting", status.Waiting}};
  if (!status.Reason.empty()) data["reason"] = status.Reason;
  // A default WallTime means no end time, and the key is then left out.
  if (status.Until != base::WallTime{}) {
    data["until"] = std::chrono::duration_cast<std::chrono::milliseconds>(status.Until.time_since_epoch()).count();
  }
  return data;
}

Bindings::Added Bindings::AddIracingTelemetryFile() {
  OpenFileDialogOptions options;
  options.Filters = {{"iRacing telemetry (*.ibt)", "*.ibt"}};
  auto chosen = dialog_(options);
  if (!chosen) {
    // A cancelled dialog is known only by its exact message; other wording counts as a real error.
    if (chosen.error().message() == kDialogCancelled) return {};
    return {false, Fail(std::move(chosen.error()))};
  }
  if (chosen->empty()) return {};
  // Added is true even if the import fails: it says a file was chosen.
  return {true, client_.AddIracingTelemetryFile(*chosen)};
}

std::vector<BoundMethod> Bindings::Methods() {
  Client& c = client_;
  std::vector<std::pair<std::string, base::MethodCall>> table = {
      {"GetStatus", [&c](const Args&) -> Result<Json> { return ToJson(c.GetStatus()); }},
      {"GetLogs", [&c](const Args&) -> Result<Json> { return activitylog::ToJson(c.GetLogs()); }},
      {"GetUploadTelemetry", [&c](const Args&) -> Result<Json> { return Json(c.Switches().GetUploadTelemetry()); }},
      {"SetUploadTelemetry", Switch(&Client::SetUploadTelemetry, c)},
      {"GetUploadSetups", [&c](const Args&) -> Result<Json> { return Json(c.Switches().GetUploadSetups()); }},
      {"SetUploadSetups", Switch(&Client::SetUploadSetups, c)},
      {"GetUploadLapfiles", [&c](const Args&) -> Result<Json> { return Json(c.Switches().GetUploadLapfiles()); }},
      {"SetUploadLapfiles", Switch(&Client::SetUploadLapfiles, c)},
      {"AddIracingTelemetryFile",
       [this](const Args&) -> Result<Json> {
         // Captures this, so the Bindings object must outlive the returned methods.
         Added added = AddIracingTelemetryFile();
         if (!added.Error) return Fail(std::move(added.Error.error()));
         return Json(added.Added);
       }},
  };
  return base::BindMethods(kBindingsName, std::move(table));
}

}  // namespace kivo::telemetryupload
