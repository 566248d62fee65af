// Step 23: sign-outs and version changes become events for the page.
#include <nlohmann/json.hpp>

#include "main/program.h"
#include "pkg/base/record_json.h"

namespace kivo::main {

StepResult AddListeners(Program& p) {
  p.updates->OnChange(
      [&p] { p.app->Emit("versionChanged", nlohmann::ordered_json::array({base::ToJsonValue(p.updates->Info())})); });
  p.user->OnSignOut([&p](login::SignOutReason) {
    for (const auto& step : p.on_signed_out) step();
    p.updates->SignedOut();
    p.app->Emit("signedOut", nlohmann::ordered_json::array());
  });
  return {};
}

}  // namespace kivo::main
