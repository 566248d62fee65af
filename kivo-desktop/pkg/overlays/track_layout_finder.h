// The program's track-layout source: the running game's standardised track
// id, then that track's layout from the sim-data layouts and their cache.
// Safe from any task; every call blocks until its answer or its context ends.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/domains/manager.h"
#include "pkg/games/game_lookup.h"
#include "pkg/httpclient/client.h"
#include "pkg/overlays/track_layout.h"
#include "pkg/simdata/lookups.h"

namespace kivo::simdata {
class TrackLayouts;
}

namespace kivo::overlays {

using games::GameLookup;

class TrackLayoutFinder final : public TrackLayoutSource {
 public:
  struct Options {
    // Required.
    std::shared_ptr<const simdata::TrackLayouts> Layouts;
    // Required.
    GameLookup Game;
    // For the id look-up.
    httpclient::Client IdsClient = httpclient::ShortClient();
    // None: the process's id cache.
    simdata::IdCache* Ids = nullptr;
    // Times the id look-up's limit; RealClock() when null.
    base::Clock* Clock = nullptr;
  };

  // `domains` gives the id look-up's address.
  TrackLayoutFinder(domains::Manager domains, Options options);

  // None without a game, a sim id or a standardised track id; a failed id
  // look-up is "looking up the track: " and its cause.
  TrackLayoutAnswer Find(const Context& ctx, const live::Session& session) override;

 private:
  domains::Manager domains_;
  Options opts_;
};

}  // namespace kivo::overlays
