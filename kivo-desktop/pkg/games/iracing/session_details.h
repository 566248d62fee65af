// The sim's session details shared by the adapter's parts: the cache of the
// parsed session info, the session keys, and the session weather and in-sim
// date read from the session info's texts.
#pragma once

#include <cstdint>
#include <filesystem>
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
// made once and kept until NewLocal. A local key that Resume makes is also
// written to a file with what tells the sim's session apart, so that the
// program started again while the sim's session goes on takes the same key
// and finds what was recorded of it. Thread-safe.
class SessionKeys {
 public:
  // `kept` is that file; with none, keys last as long as the program.
  explicit SessionKeys(base::Clock& clock, std::filesystem::path kept = {}) : clock_(clock), kept_(std::move(kept)) {}

  std::string Key(const irsdk::SessionInfo& info);
  void NewLocal();
  // The sim's session seen anew (the first frame of a connection, or its
  // session time gone back) at `session_time`, with the sim's own session id
  // `unique_id` (NaN when unknown). Without a subsession id or a local key:
  // the kept key is taken again when it was made in this session, the same
  // player, car and track and the same session id, at a session time not
  // after this one, and the session began before the key was made;
  // otherwise a new key is made and kept. Fails only when the new key can't
  // be written down.
  Result<void> Resume(const irsdk::SessionInfo& info, double session_time, double unique_id);
  // The sim is gone, and its session with it: the kept key is no one's.
  void Forget();

 private:
  base::Clock& clock_;
  const std::filesystem::path kept_;
  base::Mutex mu_;
  std::string local_ KIVO_GUARDED_BY(mu_);
  // Whether the kept file may exist, so that a sim long gone costs no look each poll.
  bool maybe_kept_ KIVO_GUARDED_BY(mu_) = true;
};

// The session weather; texts the tables lack are logged when `logger` is set.
channels::SessionWeather SessionWeather(std::optional<std::int64_t> track_cleanup,
                                        std::optional<std::int64_t> dynamic_track, std::string_view rubber,
                                        base::Logger* logger, const irsdk::SetupOptions& options);

// The in-sim date and time of day as Unix seconds (the wall-clock time read
// as UTC), or 0 when the texts do not read.
std::int64_t SimDate(const irsdk::SetupOptions& options);

}  // namespace kivo::iracing
