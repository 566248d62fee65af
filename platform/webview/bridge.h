// The page's way into the program: bound methods addressed by the 32-bit
// FNV-1a hash of their full name ("main.Service.SignIn"), JSON arguments in,
// a JSON result or an error text out. Safe to call from several threads once
// every method is added.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/base/error.h"

namespace kivo::webview {

// One method a page may call. `call` gets the argument list (a JSON array)
// and checks its count and types itself; its result is the method's JSON
// value, null for a method without one.
struct BoundMethod {
  std::string name;
  std::function<Result<nlohmann::ordered_json>(const nlohmann::json& args)> call;
};

// A bound service: the methods of one object.
using Service = std::vector<BoundMethod>;

std::uint32_t MethodId(std::string_view full_name);

class Bridge {
 public:
  // Refuses a name (or id) that is already bound.
  Result<void> Add(BoundMethod method);
  Result<void> Add(const Service& service);

  // One call as the page sends it: {"id":N,"args":[...]}. The answer is
  // {"result":...} or {"error":"text"}; a call that cannot be read, names no
  // bound method or whose method fails is answered with an error, and a
  // method that throws is caught here.
  std::string Call(std::string_view request) const;

  // The same for a call already taken apart.
  Result<nlohmann::ordered_json> Call(std::uint32_t id, const nlohmann::json& args) const;

  bool Has(std::string_view full_name) const;

 private:
  std::unordered_map<std::uint32_t, BoundMethod> methods_;
};

}  // namespace kivo::webview
