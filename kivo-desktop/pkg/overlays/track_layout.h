// Track layouts for the overlay pages: the layout as the sim-data service
// gave it, and the source the overlay service looks layouts up with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/live/session.h"

namespace kivo::overlays {

struct TrackLayout {
  std::uint16_t TrackID = 0;  // standardised track id
  std::uint16_t SimID = 0;
  std::int64_t Version = 0;
  std::int64_t Sections = 0;  // how many sections the layout has
  // The JSON text the layout was read from; the pages get it compacted.
  std::string Raw;
};

// A layout, none (the track has none), or an error; a layout may come
// together with an error when it is a kept copy.
struct TrackLayoutAnswer {
  std::optional<TrackLayout> Layout;
  std::optional<Error> Problem;
};

class TrackLayoutSource {
 public:
  virtual ~TrackLayoutSource() = default;
  // Blocks; returns early when ctx ends.
  virtual TrackLayoutAnswer Find(const Context& ctx, const live::Session& session) = 0;
};

}  // namespace kivo::overlays
