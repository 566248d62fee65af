/*
 * Walks a decoded state depth first, building the path on the way down and adding an operation at
 * each number or text it reaches.
 */
#include "pkg/livetiming/delta.h"

#include <string>
#include <utility>

namespace kivo::livetiming {
namespace {

void AddDeltas(const std::string& path, const nlohmann::ordered_json& value, std::vector<DeltaData>& out) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) AddDeltas(path + "/" + key, item, out);
  } else if (value.is_array()) {
    // Skipped elements still count: [true, null, 1] under "/list" gives just "/list/2".
    for (std::size_t i = 0; i < value.size(); ++i) AddDeltas(path + "/" + std::to_string(i), value[i], out);
  } else if (value.is_number() || value.is_string()) {
    out.push_back({"add", path, value});
  }
}

}  // namespace

std::vector<DeltaData> CalculateDeltaData(const nlohmann::ordered_json& state) {
  std::vector<DeltaData> out;
  if (!state.is_object()) return out;
  for (const auto& [key, value] : state.items()) AddDeltas("/" + key, value, out);
  return out;
}

}  // namespace kivo::livetiming
