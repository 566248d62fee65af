/*
 * Chooses a default lap in one pass over the candidates. WeeksAway gives each lap its distance
 * from the current week, and Better compares that with the best so far: a known distance beats
 * none, then the nearer wins, then the faster. A tie keeps the earlier lap, so the order of the
 * list matters.
 */
#include "pkg/reference/pick.h"

#include <limits>

namespace kivo::reference {
namespace {

constexpr std::int64_t kWeeksPerSeason = 13;

// False for NaN as well, which would otherwise upset the comparisons of times.
bool Timed(double lap_time) { return lap_time > 0; }

// Whether `c` (at distance `d`) beats the best so far.
bool Better(const Candidate& c, std::optional<std::int64_t> d, const Candidate& best,
            std::optional<std::int64_t> best_d) {
  if (d.has_value() != best_d.has_value()) return d.has_value();
  if (d && *d != *best_d) return *d < *best_d;
  // An untimed lap never replaces another at equal distance, but it can still be picked for being
  // nearer or first.
  if (!Timed(c.LapTime)) return false;
  return !Timed(best.LapTime) || c.LapTime < best.LapTime;
}

}  // namespace

std::optional<std::int64_t> WeeksAway(const Candidate& candidate, const std::optional<RacingWeek>& current) {
  if (!current || current->Week <= 0 || !candidate.Week || candidate.Week->RaceWeek <= 0) return std::nullopt;
  // The numbers come from the service: arithmetic that overflows is no distance.
  std::int64_t away = 0;
  if (__builtin_sub_overflow(candidate.Week->RaceWeek, current->Week, &away)) return std::nullopt;
  const auto& season = candidate.Week->Season;
  // Without both years the distance is the plain difference of week numbers.
  if (season && season->Year > 0 && current->Season.Year > 0) {
    std::int64_t per_season = current->Weeks > 0 ? current->Weeks : kWeeksPerSeason;
    std::int64_t theirs = 0, ours = 0, seasons = 0, weeks = 0;
    if (__builtin_mul_overflow(season->Year, 4, &theirs) || __builtin_add_overflow(theirs, season->Quarter, &theirs) ||
        __builtin_mul_overflow(current->Season.Year, 4, &ours) ||
        __builtin_add_overflow(ours, current->Season.Quarter, &ours) ||
        __builtin_sub_overflow(theirs, ours, &seasons) || __builtin_mul_overflow(seasons, per_season, &weeks) ||
        __builtin_add_overflow(away, weeks, &away))
      return std::nullopt;
  }
  // The smallest value has no positive counterpart, so negating it would overflow.
  if (away == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return away < 0 ? -away : away;
}

std::optional<Candidate> PickDatapackLap(const std::vector<Candidate>& candidates,
                                         const std::optional<RacingWeek>& current) {
  const Candidate* best = nullptr;
  std::optional<std::int64_t> best_d;
  for (const auto& c : candidates) {
    if (c.Own()) continue;
    auto d = WeeksAway(c, current);
    if (!best || Better(c, d, *best, best_d)) {
      best = &c;
      best_d = d;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace kivo::reference
