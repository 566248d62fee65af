/*
 * Asks the id service with the keys a game makes from its car and track, and strips the zero
 * padding of fixed-width text, the byte-span overload handing its bytes on as characters.
 */
#include "pkg/games/ids.h"

namespace kivo::games {

Result<simdata::StandardIds> StandardisedIds(const Context& ctx, const domains::Manager& domains, const Game& game,
                                             const CarTrack& car_track, const httpclient::Client& client,
                                             simdata::IdCache& cache) {
  LookupKeys keys = game.IdLookupKeys(car_track);
  return simdata::StandardisedIds(ctx, domains, game.SimId(), keys.car, keys.track, client, cache);
}

std::string DecodeBytes(std::string_view bytes) {
  std::size_t first = bytes.find_first_not_of('\0');
  if (first == std::string_view::npos) return {};
  std::size_t last = bytes.find_last_not_of('\0');
  // Three zeros, "Lat" and two zeros give first 3 and last 5, so 3 characters from 3.
  return std::string(bytes.substr(first, last - first + 1));
}

std::string DecodeBytes(std::span<const std::uint8_t> bytes) {
  return DecodeBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kivo::games
