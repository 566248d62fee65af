/*
 * Builds the callable table of a bound type and adapts results without a value to JSON.
 */
#include "pkg/base/bound_method.h"

#include "pkg/base/hash.h"

namespace kivo::base {

std::vector<BoundMethod> BindMethods(std::string_view type, std::vector<std::pair<std::string, MethodCall>> table) {
  std::vector<BoundMethod> methods;
  methods.reserve(table.size());
  for (auto& [name, call] : table) {
    std::string full = std::string(type) + "." + name;
    std::uint32_t id = Fnv1a32(full);
    // The id must be computed before this line, because the move leaves full unspecified. Moving
    // call is fine: table is our own copy.
    methods.push_back({std::move(full), id, std::move(call)});
  }
  return methods;
}

Result<nlohmann::ordered_json> NoValue(Result<void> done) {
  if (!done) return Fail(std::move(done.error()));
  return nlohmann::ordered_json(nullptr);
}

}  // namespace kivo::base
