// Setup sync's view of the world: the file-list task that fetches the
// datapack file list, the sim data and the season at start, at each sign-in
// and on its retries; the sim-data catalogue as the folder templates look it
// up; and the season names by id.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/signal.h"
#include "pkg/domains/manager.h"
#include "pkg/httpclient/client.h"
#include "pkg/services/setupsync/folder_template.h"
#include "pkg/simdata/records.h"

namespace kivo::setupsync {

using namespace std::chrono_literals;

// The waits after failed attempts; the last repeats.
inline constexpr std::array<base::Duration, 5> kRetrySchedule = {1min, 2min, 5min, 10min, 30min};

// Fetches the list once; its error decides the retry.
using LoadFileList = std::function<Result<void>()>;

// Loads at once, then on each `reload` and on the retries after failures
// worth retrying, until `ctx` ends. A not-signed-in failure waits for the next
// reload quietly.
void KeepFileList(const Context& ctx, base::Signal& reload, const LoadFileList& load, base::Logger& log,
                  base::Clock& clock, std::span<const base::Duration> schedule = kRetrySchedule);

// Any error but a requests::StatusError, or a status of 500 or more, 408 or 429.
bool WorthRetrying(const Error& err);

// "2025 S4" for 1 up to "2026 S4" for 5.
const SeasonTable& SeasonNames();
// SeasonNames' name, "Unknown Season" for any other id.
std::string SeasonNameOfId(std::int64_t id);

// The body of "get-all-metadata" of the sim-data service; any status but 200
// is a requests::StatusError.
Result<std::string> GetSimdataBody(const Context& ctx, const domains::Manager& domains,
                                   const httpclient::Client& client);
// GetSimdataBody, decoded.
Result<simdata::Metadata> GetSimdata(const Context& ctx, const domains::Manager& domains,
                                     const httpclient::Client& client);

// The season's name, else the name of its id; both errors when both fail.
Result<std::string> CurrentSeason(const Context& ctx, const domains::Manager& domains,
                                  const httpclient::Client& client);

// The catalogue's cars and tracks by decimal id. Immutable.
class MetadataLookup final : public SimDataLookup {
 public:
  explicit MetadataLookup(simdata::Metadata metadata) : metadata_(std::move(metadata)) {}
  std::optional<SimDataEntry> Car(std::string_view id) const override { return Find(metadata_.Cars, id); }
  std::optional<SimDataEntry> Track(std::string_view id) const override { return Find(metadata_.Tracks, id); }

 private:
  static std::optional<SimDataEntry> Find(const std::map<std::int64_t, simdata::CarMetadata>& table,
                                          std::string_view id);
  simdata::Metadata metadata_;
};

// A duration as "1m0s", "30s", "1h0m0s".
std::string DurationText(base::Duration d);

}  // namespace kivo::setupsync
