// Records to and from JSON through one field table per record, so that the
// keys and their order are written once and both directions read them.
//
// A record type gets its table as a function found by argument-dependent
// lookup (put it beside the record, in its namespace):
//
//   template <class R, class F>
//     requires base::FieldsOf<R, Rule>
//   void VisitFields(R& r, F&& f) {
//     f("carId", r.CarId);
//     f("note", r.Note, base::kOmitEmpty);
//   }
//
// The same template serves `Rule&` (decoding) and `const Rule&` (encoding).
// Fields may be strings, bool, integers, floating point, enums (as numbers,
// or as texts when the enum has EnumNames), std::optional, std::vector,
// std::map with text or integer keys, nlohmann JSON values kept as they are,
// and other records.
//
// Decoding works as a struct decoder does: a missing key or null leaves the
// field as it was (an optional, vector or map is emptied by null), a value of
// the wrong type leaves its field as it was and the rest is still read, and
// the first "cannot read <JSON type> <path> into <type>" is returned.
// Encoding writes the fields in table order (ordered_json) or sorted
// (nlohmann::json); map entries go in the order of their keys' text.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace kivo::base {

// The constraint a field table is written with: R is T or const T.
template <class R, class T>
concept FieldsOf = std::is_same_v<std::remove_const_t<R>, T>;

// A field option: leave the key out when the value is empty (a default value,
// an empty text or container, no optional value).
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty{};

// A type with a field table.
template <class T>
concept HasFields = requires(T& r) {
  VisitFields(r, [](std::string_view, auto&, auto...) {});
};

// An enum written as text: `EnumNames(E)` returns pairs of value and name,
// e.g. a std::array<std::pair<E, std::string_view>, N>.
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  {*std::ranges::begin(EnumNames(e))};
};

// The value as JSON.
template <class Json = nlohmann::ordered_json, class T>
Json ToJsonValue(const T& value);

// DumpJson of ToJsonValue: a record's keys in table order.
template <class T>
std::string EncodeJson(const T& value) {
  return DumpJson(ToJsonValue<nlohmann::ordered_json>(value));
}

// Reads `json` into `out`, starting from what `out` holds; see above.
template <class Json, class T>
Result<void> FromJsonValue(const Json& json, T& out);

// ParseJson, then FromJsonValue into a value-initialised T.
template <class T>
Result<T> DecodeJson(std::string_view text);

namespace record_json {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsMap = false;
template <class K, class V, class C, class A>
inline constexpr bool kIsMap<std::map<K, V, C, A>> = true;
template <class T>
inline constexpr bool kIsJson = nlohmann::detail::is_basic_json<T>::value;

template <class... Options>
constexpr bool kOmits = (std::is_same_v<Options, OmitEmpty> || ...);

template <class T>
bool IsEmpty(const T& value) {
  if constexpr (kIsOptional<T>) {
    return !value.has_value();
  } else if constexpr (kIsVector<T> || kIsMap<T> || std::is_same_v<T, std::string>) {
    return value.empty();
  } else if constexpr (kIsJson<T>) {
    return value.is_null() || (value.is_structured() && value.empty());
  } else {
    return value == T{};
  }
}

template <class K>
std::string KeyText(const K& key) {
  if constexpr (std::is_integral_v<K>) {
    return std::to_string(key);
  } else {
    return std::string(key);
  }
}

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_enum_v<T>) {
    return NamedEnum<T> ? "enum name" : "enum number";
  } else if constexpr (kIsVector<T>) {
    return "array";
  } else {
    return "object";
  }
}

// Holds the first mismatch and the path of the value being read.
template <class Json>
class Decoder {
 public:
  template <class T>
  void Read(const Json& json, T& out);

  Result<void> Outcome() const {
    if (error_) return Fail(*error_);
    return {};
  }

 private:
  template <class T>
  void Mismatch(const Json& got) {
    if (!error_) {
      error_ = Errorf("cannot read {} {} into {}", got.type_name(), path_.empty() ? "value" : path_, TypeName<T>());
    }
  }
  template <class T>
  void ReadAt(std::string_view key, const Json& json, T& out) {
    const std::size_t size = path_.size();
    if (!path_.empty()) path_ += '.';
    path_ += key;
    Read(json, out);
    path_.resize(size);
  }
  template <class T>
  void ReadInteger(const Json& json, T& out);
  template <class E>
  void ReadEnum(const Json& json, E& out);
  template <class T>
  void ReadMap(const Json& json, T& out);

  std::string path_;
  std::optional<Error> error_;
};

template <class Json>
template <class T>
void Decoder<Json>::ReadInteger(const Json& json, T& out) {
  if (json.is_number_unsigned()) {
    auto value = json.template get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(value);
      return;
    }
  } else if (json.is_number_integer()) {
    auto value = json.template get<std::int64_t>();
    if (std::in_range<T>(value)) {
      out = static_cast<T>(value);
      return;
    }
  }
  Mismatch<T>(json);
}

template <class Json>
template <class E>
void Decoder<Json>::ReadEnum(const Json& json, E& out) {
  if constexpr (NamedEnum<E>) {
    if (json.is_string()) {
      const auto& text = json.template get_ref<const std::string&>();
      for (const auto& [value, name] : EnumNames(out)) {
        if (name == text) {
          out = value;
          return;
        }
      }
    }
    Mismatch<E>(json);
  } else {
    std::underlying_type_t<E> number = std::to_underlying(out);
    if (!json.is_number_integer()) return Mismatch<E>(json);
    ReadInteger(json, number);
    out = static_cast<E>(number);
  }
}

template <class Json>
template <class T>
void Decoder<Json>::ReadMap(const Json& json, T& out) {
  using Key = typename T::key_type;
  if (!json.is_object()) return Mismatch<T>(json);
  T items;
  for (const auto& [text, item] : json.items()) {
    Key key{};
    if constexpr (std::is_integral_v<Key>) {
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        ReadAt(text, Json(text), key);
        continue;
      }
    } else {
      key = Key(text);
    }
    ReadAt(text, item, items[key]);
  }
  out = std::move(items);
}

template <class Json>
template <class T>
void Decoder<Json>::Read(const Json& json, T& out) {
  if constexpr (kIsJson<T>) {
    out = T(json);
  } else if constexpr (kIsOptional<T>) {
    if (json.is_null()) return out.reset();
    typename T::value_type value = out.value_or(typename T::value_type{});
    Read(json, value);
    out = std::move(value);
  } else if (json.is_null()) {
    if constexpr (kIsVector<T> || kIsMap<T>) out.clear();
  } else if constexpr (std::is_same_v<T, bool>) {
    json.is_boolean() ? void(out = json.template get<bool>()) : Mismatch<T>(json);
  } else if constexpr (std::is_integral_v<T>) {
    ReadInteger(json, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    json.is_number() ? void(out = json.template get<T>()) : Mismatch<T>(json);
  } else if constexpr (std::is_same_v<T, std::string>) {
    json.is_string() ? void(out = json.template get<std::string>()) : Mismatch<T>(json);
  } else if constexpr (std::is_enum_v<T>) {
    ReadEnum(json, out);
  } else if constexpr (kIsVector<T>) {
    if (!json.is_array()) return Mismatch<T>(json);
    T items(json.size());
    for (std::size_t i = 0; i < items.size(); ++i) ReadAt(std::to_string(i), json[i], items[i]);
    out = std::move(items);
  } else if constexpr (kIsMap<T>) {
    ReadMap(json, out);
  } else if constexpr (HasFields<T>) {
    if (!json.is_object()) return Mismatch<T>(json);
    VisitFields(out, [&](std::string_view key, auto& field, auto...) {
      auto it = json.find(key);
      if (it != json.end()) ReadAt(key, *it, field);
    });
  } else {
    static_assert(HasFields<T>, "no JSON form for this type");
  }
}

}  // namespace record_json

template <class Json, class T>
Json ToJsonValue(const T& value) {
  using namespace record_json;
  if constexpr (kIsJson<T>) {
    return Json(value);
  } else if constexpr (kIsOptional<T>) {
    return value ? ToJsonValue<Json>(*value) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, float>) {
    return Json(Float32ForJson(value));
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return Json(value);
  } else if constexpr (NamedEnum<T>) {
    for (const auto& [item, name] : EnumNames(value)) {
      if (item == value) return Json(std::string(name));
    }
    return Json(std::to_underlying(value));
  } else if constexpr (std::is_enum_v<T>) {
    return Json(std::to_underlying(value));
  } else if constexpr (kIsVector<T>) {
    Json array = Json::array();
    for (const auto& item : value) array.push_back(ToJsonValue<Json>(item));
    return array;
  } else if constexpr (kIsMap<T>) {
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    for (const auto& [key, item] : value) items.emplace_back(KeyText(key), &item);
    std::ranges::sort(items, {}, &decltype(items)::value_type::first);
    Json object = Json::object();
    for (const auto& [key, item] : items) object[key] = ToJsonValue<Json>(*item);
    return object;
  } else if constexpr (HasFields<T>) {
    Json object = Json::object();
    VisitFields(value, [&](std::string_view key, const auto& field, auto... options) {
      if constexpr (kOmits<decltype(options)...>) {
        if (IsEmpty(field)) return;
      }
      object[std::string(key)] = ToJsonValue<Json>(field);
    });
    return object;
  } else {
    static_assert(HasFields<T>, "no JSON form for this type");
  }
}

template <class Json, class T>
Result<void> FromJsonValue(const Json& json, T& out) {
  record_json::Decoder<Json> decoder;
  decoder.Read(json, out);
  return decoder.Outcome();
}

template <class T>
Result<T> DecodeJson(std::string_view text) {
  auto json = ParseJson(text);
  if (!json) return Fail(std::move(json.error()));
  T value{};
  if (auto ok = FromJsonValue(*json, value); !ok) return Fail(std::move(ok.error()));
  return value;
}

}  // namespace kivo::base
