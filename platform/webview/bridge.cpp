/*
 * Looks bound methods up by the hash of their name and answers page calls from that table. The
 * text form of Call parses and checks a request, hands its id and arguments to the other Call, and
 * folds the result or error into one JSON object.
 */
#include "webview/bridge.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "pkg/base/hash.h"
#include "pkg/base/json.h"

namespace kivo::webview {

std::uint32_t MethodId(std::string_view full_name) { return base::Fnv1a32(full_name); }

Result<void> Bridge::Add(BoundMethod method) {
  std::uint32_t id = MethodId(method.name);
  // Two different names with the same hash are refused too, since a call carries just the id and
  // could not tell them apart.
  if (auto it = methods_.find(id); it != methods_.end()) {
    return Fail(Errorf("bound method {} clashes with {}", method.name, it->second.name));
  }
  methods_.emplace(id, std::move(method));
  return {};
}

Result<void> Bridge::Add(const Service& service) {
  for (const BoundMethod& method : service) {
    // Stops at the first clash; the methods added before it stay bound.
    if (auto added = Add(method); !added) return added;
  }
  return {};
}

bool Bridge::Has(std::string_view full_name) const { return methods_.contains(MethodId(full_name)); }

Result<nlohmann::ordered_json> Bridge::Call(std::uint32_t id, const nlohmann::json& args) const {
  auto it = methods_.find(id);
  if (it == methods_.end()) return Fail(Errorf("no bound method with id {}", id));
  if (!args.is_array()) return Fail("the arguments must be a list");
  try {
    return it->second.call(args);
  } catch (const std::exception& e) {
    return Fail(Errorf("{} failed: {}", it->second.name, e.what()));
  }
}

std::string Bridge::Call(std::string_view request) const {
  auto answer = [&]() -> Result<nlohmann::ordered_json> {
    auto parsed = base::ParseJson(request);
    if (!parsed) return Fail(Wrap(std::move(parsed.error()), "read the call"));
    const nlohmann::json& call = *parsed;
    if (!call.is_object() || !call.contains("id") || !call["id"].is_number_unsigned()) {
      return Fail("a call needs a method id");
    }
    // Read as 64 bits and checked before the cast: 4294967297 would otherwise wrap to 1 and reach
    // whichever method has that id.
    auto raw = call["id"].get<std::uint64_t>();
    if (raw > UINT32_MAX) return Fail(Errorf("no bound method with id {}", raw));
    // A call without "args" counts as one with an empty list.
    static const nlohmann::json kNoArgs = nlohmann::json::array();
    auto args = call.find("args");
    return Call(static_cast<std::uint32_t>(raw), args == call.end() ? kNoArgs : *args);
  }();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (answer) {
    out["result"] = std::move(*answer);
  } else {
    out["error"] = answer.error().message();
  }
  return base::DumpJson(out);
}

}  // namespace kivo::webview
