// The sim-data look-ups the main window calls.
#include <nlohmann/json.hpp>

#include "main/program.h"
#include "pkg/base/record_json.h"
#include "pkg/simdata/lookups.h"
#include "pkg/simdata/records_json.h"

namespace kivo::main {

webview::Service SimdataBindings(const domains::Manager& domains) {
  // Held by a shared pointer that the handler copies, so the bindings outlive this function and
  // last as long as the returned service does.
  auto bindings = std::make_shared<simdata::Bindings>(domains);
  return {{"kivo-desktop/pkg/simdata.Bindings.GetAllMetadata",
           [bindings](const nlohmann::json& args) -> Result<nlohmann::ordered_json> {
             // nlohmann counts null as empty too, so null and [] both pass, while [1] is refused
             // as got 1.
             if (!args.empty()) return Fail(Errorf("expected 0 argument(s), got {}", args.size()));
             auto metadata = bindings->GetAllMetadata();
             if (!metadata) return Fail(std::move(metadata.error()));
             return base::ToJsonValue<nlohmann::ordered_json>(*metadata);
           }}};
}

}  // namespace kivo::main
