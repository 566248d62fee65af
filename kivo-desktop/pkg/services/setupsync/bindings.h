// The setup sync operations the main window calls, registered by full name
// ("kivo-desktop/pkg/services/setupsync.Bindings.<Method>") and addressed by
// the 32-bit FNV-1a hash of that name. Each method takes the JSON argument
// list and runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/services/setupsync/client.h"

namespace kivo::setupsync {

inline constexpr std::string_view kBindingsName = "kivo-desktop/pkg/services/setupsync.Bindings";

struct BoundMethod {
  std::string Name;  // full name
  std::uint32_t Id;  // FNV-1a of Name
  // The result is the method's JSON value (null for methods without one).
  std::function<Result<nlohmann::ordered_json>(const nlohmann::json& args)> Call;
};

class Bindings {
 public:
  // REQUIRES: `client` outlives the bindings.
  explicit Bindings(Client& client) : client_(client) {}
  std::vector<BoundMethod> Methods();

 private:
  Client& client_;
};

}  // namespace kivo::setupsync
