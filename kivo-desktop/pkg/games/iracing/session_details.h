// The sim's session details shared by the adapter's parts: the cache of the
// parsed session info, the session keys, and the session weather and in-sim
// date read from the session info's texts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/channels/weather.h"
#include "pkg/irsdk/irsdk.h"

namespace kivo::iracing {

using SessionInfoPtr = std::shared_ptr<const irsdk::SessionInfo>;

// The parsed session info, decoded again only when the sim's update counter
// moves on. Thread-safe; a parse happens under the lock, so one text is
// never parsed twice.
class SessionInfoReader {
 public:
  explicit SessionInfoReader(irsdk::IRSDK& sdk) : sdk_(sdk) {}

  // The record is shared: never change it.
  Result<SessionInfoPtr> Get();
  // Forgets the cached record (the sim has gone).
  void Reset();

 private:
  irsdk::IRSDK& sdk_;
  base::Mutex mu_;
  std::int32_t update_ KIVO_GUARDED_BY(mu_) = 0;
  SessionInfoPtr info_ KIVO_GUARDED_BY(mu_);
};

// "YYYYMMDD-HHMMSS" of the time in UTC.
std::string UtcStamp(base::WallTime time);

// The key that groups a session's stints: the subsession id, or a local key
// made once and kept until NewLocal. Thread-safe.
class SessionKeys {
 public:
  explicit SessionKeys(base::Clock& clock) : clock_(clock) {}

  std::string Key(const irsdk::SessionInfo& info);
  void NewLocal();

 private:
  base::Clock& clock_;
  base::Mutex mu_;
  std::string local_ KIVO_GUARDED_BY(mu_);
};

// The session weather; texts the tables lack are logged when `logger` is set.
channels::SessionWeather SessionWeather(std::optional<std::int64_t> track_cleanup,
                                        std::optional<std::int64_t> dynamic_track, std::string_view rubber,
                                        base::Logger* logger, const irsdk::SetupOptions& options);

// The in-sim date and time of day as Unix seconds (the wall-clock time read
// as UTC), or 0 when the texts do not read.
std::int64_t SimDate(const irsdk::SetupOptions& options);

}  // namespace kivo::iracing
