#include "json_helpers.h"

namespace kivo::overlay_host {

nlohmann::json ParseMessage(std::string_view text) {
  bool tooDeep = false;
  // A container opening at depth d (the containers around it) is level d + 1.
  // From the first one too deep on, everything is dropped, so the rest of the
  // text builds nothing.
  const auto limit = [&tooDeep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens =
        event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxMessageDepth) tooDeep = true;
    return !tooDeep;
  };
  nlohmann::json value = nlohmann::json::parse(text, limit, false);
  return tooDeep ? nlohmann::json(nlohmann::json::value_t::discarded) : value;
}

const nlohmann::json* JsonFind(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string StringOr(const nlohmann::json& object, std::string_view key, std::string_view fallback) {
  const nlohmann::json* value = JsonFind(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

bool Flag(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = JsonFind(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

double NumberOr(const nlohmann::json& object, std::string_view key, double fallback) {
  const nlohmann::json* value = JsonFind(object, key);
  return value && value->is_number() ? value->get<double>() : fallback;
}

std::string DumpCompact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kivo::overlay_host
