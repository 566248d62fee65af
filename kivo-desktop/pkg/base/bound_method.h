// A method the main window's page may call: registered by its full name
// ("<module path>.<type>.<method>") and addressed by the 32-bit FNV-1a hash of
// that name. It takes the JSON argument list, checks its count and types
// itself, and gives the method's JSON value (null for a method without one).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace kivo::base {

using MethodCall = std::function<Result<nlohmann::ordered_json>(const nlohmann::json& args)>;

struct BoundMethod {
  std::string Name;  // full name
  std::uint32_t Id;  // FNV-1a of Name
  MethodCall Call;
};

// The methods of one bound type, named "<type>.<method>" in table order.
std::vector<BoundMethod> BindMethods(std::string_view type, std::vector<std::pair<std::string, MethodCall>> table);

// The JSON answer of a method that returns nothing: null, or its error.
Result<nlohmann::ordered_json> NoValue(Result<void> done);

}  // namespace kivo::base
