// The comparison-lap client: the standardised key of the session's car and
// track, the laps listed for it on the member service (the datapack's and the
// user's own), the current racing week, and a lap's telemetry download.
// Holds no state that changes; any number of tasks may use it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/domains/manager.h"
#include "pkg/games/game_lookup.h"
#include "pkg/httpclient/client.h"
#include "pkg/live/session.h"
#include "pkg/reference/candidate.h"
#include "pkg/reference/pick.h"
#include "pkg/simdata/lookups.h"

namespace kivo::requests {
class Client;
}

namespace kivo::reference {

inline constexpr Sentinel kNotForThisSim{"comparison laps aren't available for this sim"};
inline constexpr Sentinel kUnknownCarOrTrack{"Kivo doesn't know this car or track"};
inline constexpr Sentinel kLapGone{"the comparison lap no longer exists"};

// The detail of the error for a refused datapack-lap list: the server's reason.
struct NoAccess {
  std::string Reason;
};
Error NoAccessError(std::string reason);

// What the comparison-lap selection asks; every call ends when its context does.
class ComparisonSource {
 public:
  virtual ~ComparisonSource() = default;
  virtual Result<std::vector<std::uint8_t>> Download(const Context& ctx, const Candidate& lap) = 0;
  virtual Result<std::vector<Candidate>> Find(const Context& ctx, const Key& key) = 0;
  virtual Result<std::vector<Candidate>> FindOwn(const Context& ctx, const Key& key) = 0;
  virtual Result<Key> KeyFor(const Context& ctx, const live::Session& session) = 0;
  virtual Result<reference::RacingWeek> RacingWeek(const Context& ctx) = 0;
};

using games::GameLookup;

class Client final : public ComparisonSource {
 public:
  struct Options {
    // Required: sends with the user's ID token.
    std::shared_ptr<const requests::Client> Auth;
    // None: no sim has comparison laps.
    GameLookup Game;
    // Every request's own limit comes from its context.
    httpclient::Client Http = httpclient::TransferClient();
    // For the id and racing-week look-ups.
    httpclient::Client Lookups = httpclient::ShortClient();
    // None: the process's id cache.
    simdata::IdCache* Ids = nullptr;
    // Times the limits; RealClock() when null.
    base::Clock* Clock = nullptr;
  };

  Client(domains::Manager domains, Options options);

  // Fails with kLapGone (404, 410), "downloading the comparison lap: status
  // N", or when the answer is over kMaxLapBytes.
  Result<std::vector<std::uint8_t>> Download(const Context& ctx, const Candidate& lap) override;
  // Fails with NoAccessError (403) or "listing comparison laps: status N".
  Result<std::vector<Candidate>> Find(const Context& ctx, const Key& key) override;
  // Empty on 404; every lap's source becomes "ownLap".
  Result<std::vector<Candidate>> FindOwn(const Context& ctx, const Key& key) override;
  // Fails with kNotForThisSim, kUnknownCarOrTrack or the id look-up's error.
  Result<Key> KeyFor(const Context& ctx, const live::Session& session) override;
  Result<reference::RacingWeek> RacingWeek(const Context& ctx) override;

 private:
  struct Answer;
  Result<Answer> Send(const Context& ctx, httpclient::Request request, std::size_t limit) const;
  Result<Answer> List(const Context& ctx, std::string_view path, const Key& key) const;

  domains::Manager domains_;
  Options opts_;
};

}  // namespace kivo::reference
