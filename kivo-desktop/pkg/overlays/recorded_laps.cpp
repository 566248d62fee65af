/*
 * Finds the recorded lap at a given time, works out its flags and builds the binary history answer
 * from samples. LapAt goes through the session's stints, reads a matching one in full to get its
 * laps and car state, passes these to LapFlags, and reads the named channels over the found lap
 * alone. EncodeHistoryReply makes one column for each name and leaves the framing to
 * EncodeHistory.
 */
#include "pkg/overlays/recorded_laps.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "pkg/base/json.h"
#include "pkg/overlays/protocol.h"
#include "pkg/recording/block.h"

namespace kivo::overlays {
namespace {

// Bits of a carState value, which can hold several at once: 10 is the pit stall and contact
// together.
constexpr int kInPitStall = 2;
constexpr int kOffTrack = 4;
constexpr int kContact = 8;

int StateAt(const std::vector<double>& car_state, std::ptrdiff_t k) {
  // An index outside the column reads as no state, so LapFlags can ask for the sample before the
  // first one.
  if (k < 0 || k >= static_cast<std::ptrdiff_t>(car_state.size())) return 0;
  double v = car_state[static_cast<std::size_t>(k)];
  // Converting NaN or a double beyond the range of int is undefined in C++, so such values read as
  // no state; 1e9 still fits an int.
  if (!std::isfinite(v) || std::fabs(v) > 1e9) return 0;
  return static_cast<int>(std::trunc(v));
}

}  // namespace

int LapFlags(const std::vector<recording::LapSpan>& laps, std::size_t i, const std::vector<double>& car_state) {
  // The first and last laps of a stint count as incomplete whatever their samples say, and a lone
  // lap is both.
  int flags = (i == 0 || i + 1 == laps.size()) ? kLapIncomplete : 0;
  if (i + 1 < laps.size()) {
    auto f = static_cast<std::ptrdiff_t>(laps[i + 1].First);
    // Entering the stall is seen at the border: the next lap's first sample is in it and the
    // sample before is not.
    if ((StateAt(car_state, f) & kInPitStall) && !(StateAt(car_state, f - 1) & kInPitStall)) flags |= kLapInLap;
  }
  // Each step compares a sample with the one after it, so the loop also ends where the column
  // does, even if the lap claims more samples.
  for (std::size_t k = laps[i].First; k <= laps[i].Last && k + 1 < car_state.size(); ++k) {
    int now = StateAt(car_state, static_cast<std::ptrdiff_t>(k));
    int next = StateAt(car_state, static_cast<std::ptrdiff_t>(k + 1));
    if ((now & kInPitStall) && !(next & kInPitStall)) flags |= kLapOutLap;
    if (now & kOffTrack) flags |= kLapOffTrack;
    if (now & kContact) flags |= kLapContact;
  }
  return flags;
}

Result<std::optional<FoundLap>> LapAt(recording::Store& store, const RecordedSession& session, double at,
                                      const std::vector<std::string>& names) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (const auto& stint : store.Stints(session.Sim, session.SessionKey, session.SessionNum)) {
    // Written as a negated range so that a NaN time matches no stint.
    if (!(stint.Start <= at && at <= stint.End)) continue;
    // The whole stint is read because a lap's flags depend on its neighbours and on its place
    // among them.
    auto whole = store.Read(stint, -kInf, kInf, {"carState", "lap", "lapTime"});
    if (whole.error) return std::unexpected(*whole.error);
    const auto& samples = whole.value;
    auto laps = recording::Laps(samples);
    for (std::size_t i = 0; i < laps.size(); ++i) {
      const auto& lap = laps[i];
      bool last = i + 1 == laps.size();
      // A time shared by two laps belongs to the later one: with laps from 0 to 3 and 3 to 7, 3
      // finds the second. Only the last lap keeps its own end.
      if (!(lap.Start <= at && at <= lap.End) || (at == lap.End && !last)) continue;
      // The range comes from the lap's own first and last samples, since its Start and End may be
      // shared with a neighbour.
      auto part = store.Read(stint, samples.Times[lap.First], samples.Times[lap.Last], names);
      if (part.error) return std::unexpected(*part.error);
      return FoundLap{lap.Start, lap.End, LapFlags(laps, i, samples.Values.at("carState")), std::move(part.value)};
    }
  }
  return std::optional<FoundLap>();
}

std::string EncodeHistoryReply(std::int64_t id, nlohmann::json header, const std::vector<std::string>& names,
                               const recording::Samples* samples) {
  static const std::vector<double> kNoTimes;
  // Both choices are lvalues of the same type, so this binds a reference and copies no samples.
  const auto& times = samples ? samples->Times : kNoTimes;
  std::vector<recording::ChannelInfo> infos;
  std::vector<std::vector<double>> columns;
  auto list = nlohmann::json::array();
  for (const auto& name : names) {
    auto type = channels::Type::kF32;
    std::vector<double> column;
    if (samples) {
      if (auto ch = samples->Channels.find(name);
          ch != samples->Channels.end() && ch->second.Type == channels::Type::kF64)
        type = channels::Type::kF64;
      // A column whose length differs from the times is passed over, because each value must stand
      // beside its time.
      if (auto v = samples->Values.find(name); v != samples->Values.end() && v->second.size() == times.size())
        column = v->second;
    }
    // An unknown or unusable channel becomes NaN for each time; with no samples the column is just
    // empty.
    if (column.size() != times.size()) column.assign(times.size(), std::numeric_limits<double>::quiet_NaN());
    list.push_back({{"name", name}, {"type", channels::String(type)}});
    // The list, infos and columns grow together, so one position means the same channel in all
    // three.
    infos.push_back({name, type});
    columns.push_back(std::move(column));
  }
  header["channels"] = std::move(list);
  auto block = recording::EncodeBlock(infos, times, columns);
  return EncodeHistory(id, base::DumpJson(header), block);
}

}  // namespace kivo::overlays
