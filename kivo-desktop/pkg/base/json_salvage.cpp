/*
 * Reads damaged JSON by building the tree from nlohmann's SAX events, so the part read before a
 * fault survives it. Salvage runs the parser, whose values go through Add and whose containers go
 * through Open and Close, and Take then hands over the root if it is an object. open_ and keys_
 * rise and fall together, one entry per open container. The parser's own success flag is ignored,
 * since a stopped parse is the expected case.
 */
#include "pkg/base/json_salvage.h"

#include <vector>

#include "pkg/base/json.h"

namespace kivo::base {
namespace {

// Builds values as the parser reads them, so that what was complete when the
// parser stopped is still there.
template <class Json>
class Salvager {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit Salvager(std::size_t text_size) : text_size_(text_size) {}

  bool null() { return Add(Json(nullptr), false); }
  bool boolean(bool value) { return Add(Json(value), false); }
  bool number_integer(number_integer_t value) { return Add(Json(value), true); }
  bool number_unsigned(number_unsigned_t value) { return Add(Json(value), true); }
  bool number_float(number_float_t value, const string_t&) { return Add(Json(value), true); }
  bool string(string_t& value) { return Add(Json(std::move(value)), false); }
  bool binary(binary_t& value) { return Add(Json::binary(std::move(value)), false); }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  // Kept in the innermost container's own slot, so a nested object's keys leave the parent's
  // pending key alone.
  bool key(string_t& key) {
    keys_.back() = std::move(key);
    return true;
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception&) {
    // The lexer ends a number at the end of the text: its last digits may be gone.
    if (last_was_number_ && position >= text_size_) DropLast();
    return false;
  }

  std::optional<Json> Take() {
    if (!root_.is_object()) return std::nullopt;
    return std::move(root_);
  }

 private:
  bool Add(Json value, bool number) {
    last_was_number_ = number;
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Json& into = *open_.back();
    if (into.is_object()) {
      into[keys_.back()] = std::move(value);
    } else {
      into.push_back(std::move(value));
    }
    return true;
  }

  // Containers are filled only while innermost, so the pointers into their
  // parents stay valid until they close.
  bool Open(Json empty) {
    // Returning false stops the parser without a parse_error call. The 65th container is never
    // added, and the 64 around it stay in the result.
    if (static_cast<int>(open_.size()) >= kMaxJsonDepth) return false;
    Add(std::move(empty), false);
    // The address is taken after the insertion and before keys_ grows, because Last looks the new
    // container up by the parent's key.
    Json& opened = open_.empty() ? root_ : Last(*open_.back());
    open_.push_back(&opened);
    keys_.emplace_back();
    return true;
  }

  bool Close() {
    // In {"a":[1,2] the 2 is followed by a bracket and so is whole. With the flag still set,
    // DropLast would erase the entire array under "a".
    last_was_number_ = false;
    open_.pop_back();
    keys_.pop_back();
    return true;
  }

  Json& Last(Json& container) { return container.is_object() ? container[keys_.back()] : container.back(); }

  void DropLast() {
    // A bare number at the root has no container to be erased from, and Take turns it away.
    if (open_.empty()) return;
    Json& into = *open_.back();
    if (into.is_object()) {
      into.erase(keys_.back());
    } else if (!into.empty()) {
      into.erase(into.size() - 1);
    }
  }

  const std::size_t text_size_;
  Json root_;
  std::vector<Json*> open_;
  std::vector<string_t> keys_;
  bool last_was_number_ = false;
};

template <class Json>
std::optional<Json> Salvage(std::string_view text) {
  Salvager<Json> salvager(text.size());
  try {
    Json::sax_parse(text.begin(), text.end(), &salvager);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return salvager.Take();
}

}  // namespace

std::optional<nlohmann::json> SalvageJsonObject(std::string_view text) { return Salvage<nlohmann::json>(text); }
std::optional<nlohmann::ordered_json> SalvageOrderedJsonObject(std::string_view text) {
  return Salvage<nlohmann::ordered_json>(text);
}

}  // namespace kivo::base
