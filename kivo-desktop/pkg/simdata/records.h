// The sim-data service's answers and requests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivo::simdata {

struct CarMetadata {
  std::int64_t Id = 0;
  std::string DisplayName;
  std::string IracingPath;
};

using TrackMetadata = CarMetadata;

struct SimMetadata {
  std::int64_t Id = 0;
  std::string DisplayName;
};

// Each map is keyed by id. In JSON the keys are decimal text, so "132" becomes 132, and a key that
// is not a number fails the decoding.
struct Metadata {
  std::map<std::int64_t, CarMetadata> Cars;
  std::map<std::int64_t, TrackMetadata> Tracks;
  std::map<std::int64_t, SimMetadata> Sims;
};

// What an id-lookup item names: kCar or kTrack.
using IdLookupItemType = std::string;
inline constexpr const char* kCar = "car";
inline constexpr const char* kTrack = "track";

struct IdLookupReqItem {
  IdLookupItemType Type;
  std::uint16_t SimId = 0;
  std::string Id;  // the sim's own key
};

struct IdLookupReqBody {
  std::vector<IdLookupReqItem> Ids;
};

struct IdLookupRespItem {
  IdLookupItemType Type;
  std::uint16_t SimId = 0;
  std::string Id;
  // A number above 65535 fails the decoding instead of wrapping round.
  std::uint16_t StandardisedId = 0;
};

struct IdLookupRespBody {
  std::vector<IdLookupRespItem> Ids;
};

struct Season {
  std::int64_t Year = 0;
  std::int64_t Quarter = 0;
  std::string Name;
};

struct RacingWeek {
  // The type is written in full because the member of the same name hides it inside this struct.
  kivo::simdata::Season Season;
  std::int64_t Week = 0;
  std::int64_t Weeks = 0;
};

struct RacingWeekAnswer {
  // Empty when the answer's "week" is null or missing, which leads to the unknown-season error.
  std::optional<RacingWeek> Week;
};

struct SeasonData {
  // Stays 0 when the answer has no "seasonId".
  std::int64_t SeasonId = 0;
};

}  // namespace kivo::simdata
