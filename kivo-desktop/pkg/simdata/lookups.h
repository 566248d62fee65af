// Look-ups on the sim-data service: the metadata listing, standardised car and
// track ids (with the process's id cache), the racing week and the season.
// None of these requests carries the user's token. Each is sent on `client`
// (ShortClient, 30 s at most, when not given), never retried, and its failure
// is returned, never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/domains/manager.h"
#include "pkg/httpclient/client.h"
#include "pkg/simdata/records.h"

namespace kivo::simdata {

// Answers are read up to this size; a longer one is an error.
inline constexpr std::size_t kAnswerLimit = std::size_t{16} << 20;

struct StandardIds {
  std::uint16_t car = 0;  // 0: the service gave no id
  std::uint16_t track = 0;

  bool operator==(const StandardIds&) const = default;
};

// Complete pairs of standardised ids by (sim id, car key, track key). It only
// grows; its lock is held for one map read or write, never across a request.
class IdCache {
 public:
  std::optional<StandardIds> Find(std::uint16_t sim_id, std::string_view car, std::string_view track) const;
  // Stores only pairs with both ids known.
  void Store(std::uint16_t sim_id, std::string_view car, std::string_view track, StandardIds ids);

 private:
  using Key = std::tuple<std::uint16_t, std::string, std::string>;
  mutable base::Mutex mu_;
  std::map<Key, StandardIds, std::less<>> ids_ KIVO_GUARDED_BY(mu_);
};

// The one cache of the program.
IdCache& ProcessIdCache();

// The standardised ids of a sim's car and track keys, from the cache or from
// "id-lookup"; an id the service does not know is 0, and such a pair is not
// kept, so the next call asks again.
Result<StandardIds> StandardisedIds(const Context& ctx, const domains::Manager& domains, std::uint16_t sim_id,
                                    std::string_view car, std::string_view track,
                                    const httpclient::Client& client = httpclient::ShortClient(),
                                    IdCache& cache = ProcessIdCache());

// One "id-lookup" request for `items`, without the cache.
Result<std::vector<IdLookupRespItem>> GetStandardisedIdsContext(
    const Context& ctx, const domains::Manager& domains, const std::vector<IdLookupReqItem>& items,
    const httpclient::Client& client = httpclient::ShortClient());

// The week of "racing-week"; without a week or a season name the error is
// "simdata doesn't know the season".
Result<RacingWeek> GetRacingWeek(const Context& ctx, const domains::Manager& domains,
                                 const httpclient::Client& client = httpclient::ShortClient());
// The season's name, as GetRacingWeek finds it, bounded by the client and `ctx`.
Result<std::string> GetCurrentSeason(const domains::Manager& domains,
                                     const httpclient::Client& client = httpclient::ShortClient(),
                                     const Context& ctx = Context());
// The id of "get-current-season-id" (0 when the answer has none).
Result<std::int64_t> GetCurrentSeasonId(const domains::Manager& domains,
                                        const httpclient::Client& client = httpclient::ShortClient(),
                                        const Context& ctx = Context());

// What the main window may call.
class Bindings {
 public:
  explicit Bindings(domains::Manager domains, const httpclient::Client* client = nullptr)
      : domains_(std::move(domains)), client_(client != nullptr ? *client : httpclient::ShortClient()) {}

  // "get-all-metadata"; the page receives it in the service's JSON form.
  Result<Metadata> GetAllMetadata() const;

 private:
  domains::Manager domains_;
  const httpclient::Client& client_;
};

}  // namespace kivo::simdata
