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

#include "pkg/base/bound_method.h"
#include "pkg/base/error.h"
#include "pkg/services/setupsync/client.h"

namespace kivo::setupsync {

inline constexpr std::string_view kBindingsName = "kivo-desktop/pkg/services/setupsync.Bindings";

using base::BoundMethod;

class Bindings {
 public:
  // REQUIRES: `client` outlives the bindings.
  explicit Bindings(Client& client) : client_(client) {}
  std::vector<BoundMethod> Methods();

 private:
  Client& client_;
};

}  // namespace kivo::setupsync
