// The overlay operations the main window calls, registered by full name
// ("kivo-desktop/pkg/overlays.Bindings.<Method>") and addressed by the 32-bit
// FNV-1a hash of that name. Each method takes the JSON argument list and
// blocks its caller until the service's run task has run the operation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/bound_method.h"
#include "pkg/base/error.h"
#include "pkg/overlays/service.h"

namespace kivo::overlays {

inline constexpr std::string_view kBindingsName = "kivo-desktop/pkg/overlays.Bindings";

using base::BoundMethod;

class Bindings {
 public:
  explicit Bindings(Service& service) : service_(service) {}
  std::vector<BoundMethod> Methods();

 private:
  Service& service_;
};

}  // namespace kivo::overlays
