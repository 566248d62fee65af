// The datapack lap shown when the user has chosen none: the one nearest the
// current racing week, then the fastest.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pkg/reference/candidate.h"

namespace kivo::reference {

struct RacingWeek {
  reference::Season Season;
  std::int64_t Week = 0;   // in the season
  std::int64_t Weeks = 0;  // in a season; 0 when not known
};

// How many racing weeks the lap's week lies from `current`; none when either
// week is not known.
std::optional<std::int64_t> WeeksAway(const Candidate& candidate, const std::optional<RacingWeek>& current);

// Own laps are never picked; none from an empty list.
std::optional<Candidate> PickDatapackLap(const std::vector<Candidate>& candidates,
                                         const std::optional<RacingWeek>& current);

}  // namespace kivo::reference
