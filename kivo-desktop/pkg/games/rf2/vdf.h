// Steam's VDF text (KeyValues): quoted or bare tokens, nested braces, '//'
// comments and bracketed platform conditions (which are skipped). A key seen
// twice keeps the later text, and two maps of one key are merged.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::rf2 {

struct VdfNode {
  bool is_map = false;
  std::string text;                        // when !is_map
  std::map<std::string, VdfNode> entries;  // when is_map

  // The entry's text or map, or null when it is missing or of the other kind.
  const std::string* Text(std::string_view key) const;
  const VdfNode* Map(std::string_view key) const;
};

// The document as the top-level map. Errors name the line.
Result<VdfNode> ParseVdf(std::string_view text);

}  // namespace kivo::rf2
