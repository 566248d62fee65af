// Changes of a live-timing state as JSON "add" operations: a decoded state is
// flattened into one operation per number or text, at a JSON-pointer-like path.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/record_json.h"

namespace kivo::livetiming {

struct DeltaData {
  std::string Op;
  std::string Path;
  nlohmann::ordered_json Value;  // a number or a text
};

template <class R, class F>
requires base::FieldsOf<R, DeltaData>
void VisitFields(R& r, F&& f) {
  f("op", r.Op);
  f("path", r.Path);
  f("value", r.Value);
}

// The operations of every top-level key k of `state` under "/k". Booleans and
// nulls give none; anything that is not an object gives none.
std::vector<DeltaData> CalculateDeltaData(const nlohmann::ordered_json& state);

}  // namespace kivo::livetiming
