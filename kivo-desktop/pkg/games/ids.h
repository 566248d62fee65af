// A game's car and track as standardised ids, and the text of fixed-width fields.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pkg/base/context.h"
#include "pkg/domains/manager.h"
#include "pkg/games/game.h"
#include "pkg/httpclient/client.h"
#include "pkg/simdata/lookups.h"

namespace kivo::games {

// The sim-data look-up of the game's IdLookupKeys under its SimId, with the
// look-up's own cache; 0 for an id the service does not know.
Result<simdata::StandardIds> StandardisedIds(const Context& ctx, const domains::Manager& domains, const Game& game,
                                             const CarTrack& car_track,
                                             const httpclient::Client& client = httpclient::ShortClient(),
                                             simdata::IdCache& cache = simdata::ProcessIdCache());

// The field's text with every NUL byte at either end removed.
std::string DecodeBytes(std::span<const std::uint8_t> bytes);
std::string DecodeBytes(std::string_view bytes);

}  // namespace kivo::games
