/*
 * Asks the sim-data service for ids, seasons and metadata. Get prepares a request, DoJson sends it
 * through FetchBody and decodes the body, and the functions here pick out the part their caller
 * wants. StandardisedIds alone puts an IdCache in front, so a car and track pair that was fully
 * resolved is not requested again. Errors are handed up unchanged and are not cached.
 */
#include "pkg/simdata/lookups.h"

#include <utility>

#include <fmt/format.h>

#include "pkg/simdata/do_json.h"
#include "pkg/simdata/records_json.h"

namespace kivo::simdata {
namespace {

// Leaves the method at the request's default; the one POST sets its own afterwards.
httpclient::Request Get(const domains::Manager& domains, std::string_view path, const Context& ctx) {
  httpclient::Request request;
  request.url = domains.Simdata(path);
  request.ctx = ctx;
  return request;
}

}  // namespace

Result<std::string> FetchBody(const httpclient::Client& client, const httpclient::Request& request) {
  // One byte more than allowed is asked for, so that a body of exactly kAnswerLimit bytes is
  // accepted and a longer one shows itself in the size check below.
  auto answer = client.Do(request, kAnswerLimit + 1);
  if (!answer) return Fail(std::move(answer.error()));
  if (answer->status != 200) {
    return Fail(Errorf("{} {} returned status code {}", request.method, request.url, answer->status));
  }
  if (answer->body.size() > kAnswerLimit) {
    return Fail(Errorf("{} {}: the answer is over {} bytes", request.method, request.url, kAnswerLimit));
  }
  return std::move(answer->body);
}

std::optional<StandardIds> IdCache::Find(std::uint16_t sim_id, std::string_view car, std::string_view track) const {
  std::lock_guard lock(mu_);
  auto it = ids_.find(std::tuple(sim_id, car, track));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void IdCache::Store(std::uint16_t sim_id, std::string_view car, std::string_view track, StandardIds ids) {
  // A pair with a zero id is incomplete; storing it would make Find return the gap from then on,
  // whereas now the next look-up asks again.
  if (ids.car == 0 || ids.track == 0) return;
  std::lock_guard lock(mu_);
  ids_[Key(sim_id, car, track)] = ids;
}

IdCache& ProcessIdCache() {
  static IdCache cache;
  return cache;
}

Result<std::vector<IdLookupRespItem>> GetStandardisedIdsContext(const Context& ctx, const domains::Manager& domains,
                                                                const std::vector<IdLookupReqItem>& items,
                                                                const httpclient::Client& client) {
  httpclient::Request request = Get(domains, "id-lookup", ctx);
  request.method = "POST";
  request.headers.Set("Content-Type", "application/json");
  request.body = base::EncodeJson(IdLookupReqBody{items});
  auto answer = DoJson<IdLookupRespBody>(client, request);
  if (!answer) return Fail(std::move(answer.error()));
  return std::move(answer->Ids);
}

Result<StandardIds> StandardisedIds(const Context& ctx, const domains::Manager& domains, std::uint16_t sim_id,
                                    std::string_view car, std::string_view track, const httpclient::Client& client,
                                    IdCache& cache) {
  // The cache's lock is not held during the request, so two callers that miss together both ask,
  // and the later Store overwrites the earlier.
  if (auto cached = cache.Find(sim_id, car, track)) return *cached;
  std::vector<IdLookupReqItem> items = {{kCar, sim_id, std::string(car)}, {kTrack, sim_id, std::string(track)}};
  auto answer = GetStandardisedIdsContext(ctx, domains, items, client);
  if (!answer) return Fail(std::move(answer.error()));
  StandardIds ids;
  // Matched by type, not by position, so the order of the answer does not matter. If a type occurs
  // twice the last item wins.
  for (const auto& item : *answer) {
    if (item.Type == kCar) ids.car = item.StandardisedId;
    if (item.Type == kTrack) ids.track = item.StandardisedId;
  }
  cache.Store(sim_id, car, track, ids);
  return ids;
}

Result<RacingWeek> GetRacingWeek(const Context& ctx, const domains::Manager& domains,
                                 const httpclient::Client& client) {
  auto answer = DoJson<RacingWeekAnswer>(client, Get(domains, "racing-week", ctx));
  if (!answer) return Fail(std::move(answer.error()));
  // A missing week and a season with an empty name are treated alike, so callers that get a week
  // can rely on the name.
  if (!answer->Week || answer->Week->Season.Name.empty()) return Fail("simdata doesn't know the season");
  return std::move(*answer->Week);
}

Result<std::string> GetCurrentSeason(const domains::Manager& domains, const httpclient::Client& client,
                                     const Context& ctx) {
  auto week = GetRacingWeek(ctx, domains, client);
  if (!week) return Fail(std::move(week.error()));
  return std::move(week->Season.Name);
}

// Has its own endpoint and does not go through GetRacingWeek; the decoded id is returned as it is,
// without a check for 0.
Result<std::int64_t> GetCurrentSeasonId(const domains::Manager& domains, const httpclient::Client& client,
                                        const Context& ctx) {
  auto answer = DoJson<SeasonData>(client, Get(domains, "get-current-season-id", ctx));
  if (!answer) return Fail(std::move(answer.error()));
  return answer->SeasonId;
}

// Uses a fresh Context, so a caller has no context of its own to pass for this request.
Result<Metadata> Bindings::GetAllMetadata() const {
  return DoJson<Metadata>(client_, Get(domains_, "get-all-metadata", Context()));
}

}  // namespace kivo::simdata
