/*
 * Turns a live session into a page-ready layout in two blocking steps: the session's car and track
 * become standardised ids, then the layout is fetched by sim id and standardised track id. The
 * second step runs only if the first gave a track id. A layout's error travels beside the layout
 * instead of replacing it.
 */
#include "pkg/overlays/track_layout_finder.h"

#include <chrono>

#include "pkg/games/game.h"
#include "pkg/games/ids.h"
#include "pkg/simdata/track_layouts.h"

namespace kivo::overlays {
namespace {

constexpr auto kIdLookupLimit = std::chrono::seconds(30);

TrackLayout ForPages(const simdata::TrackLayout& layout) {
  TrackLayout out;
  out.TrackID = static_cast<std::uint16_t>(layout.TrackID);
  out.SimID = static_cast<std::uint16_t>(layout.SimID);
  out.Version = layout.Version;
  out.Sections = static_cast<std::int64_t>(layout.Sections.size());
  out.Raw = layout.Raw;
  return out;
}

}  // namespace

TrackLayoutFinder::TrackLayoutFinder(domains::Manager domains, Options options)
    : domains_(std::move(domains)), opts_(std::move(options)) {
  if (!opts_.Ids) opts_.Ids = &simdata::ProcessIdCache();
  if (!opts_.Clock) opts_.Clock = &base::RealClock();
}

TrackLayoutAnswer TrackLayoutFinder::Find(const Context& ctx, const live::Session& session) {
  auto game = opts_.Game ? opts_.Game(session.Sim) : Result<std::shared_ptr<games::Game>>(nullptr);
  // A failed game look-up ends here too: its error is dropped and the caller gets an empty answer.
  if (!game || !*game || (*game)->SimId() == 0) return {};
  const games::Game& g = **game;

  Result<simdata::StandardIds> ids;
  {
    // The limit ends with the look-up; the layout's download has none of its own.
    auto limited = WithTimeout(ctx, *opts_.Clock, kIdLookupLimit);
    ids = games::StandardisedIds(limited.ctx, domains_, g,
                                 {session.CarID, session.TrackID, session.CarName, session.TrackName}, opts_.IdsClient,
                                 *opts_.Ids);
    limited.cancel();
  }
  if (!ids) return {std::nullopt, Wrap(ids.error(), "looking up the track")};
  if (ids->track == 0) return {};

  auto found = opts_.Layouts->Get(ctx, g.SimId(), ids->track);
  TrackLayoutAnswer answer;
  // The two fields are filled independently, since a kept copy can come with the error that
  // prevented a newer one.
  if (found.layout) answer.Layout = ForPages(*found.layout);
  answer.Problem = std::move(found.error);
  return answer;
}

}  // namespace kivo::overlays
