// The telemetry recorder: while the sim runs it watches the telemetry file
// the sim names in its session info, and once the sim has moved on to
// another file (or the recorder stops) and let go of the old one, converts
// it into recorded stints. A file the sim still holds when the recorder
// stops (a paused sim) is waited for again by the next run. Start and Stop
// come from the game handler's poll task; Import from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task.h"
#include "pkg/games/game.h"
#include "pkg/games/iracing/converter.h"
#include "pkg/games/iracing/replay.h"
#include "pkg/games/iracing/session_details.h"

namespace kivo::iracing {

inline constexpr auto kRecorderTick = std::chrono::milliseconds(500);
inline constexpr auto kDrainLimit = std::chrono::seconds(5);

class Recorder final : public games::RecorderService {
 public:
  // Without a converter the recorder is only a shell: not implemented, and
  // Import fails. `keys` and `clock` must outlive it.
  Recorder(SessionInfoSource session_info, SessionKeys& keys, std::shared_ptr<IbtConverter> converter,
           std::shared_ptr<base::Logger> logger, base::Clock& clock);
  ~Recorder() override;

  bool IsImplemented() const override { return converter_ != nullptr; }
  // Fails with "iRacing recorder already running".
  Result<void> Start() override;
  // Waits for the task, its final drain of up to 5 s and any conversion.
  Result<void> Stop() override;
  // Converts a file the user picked under an "import-" key; fails with
  // "recordings are unavailable" without a converter.
  Result<void> Import(const std::filesystem::path& path);

 private:
  void Run(const Context& ctx);

  const SessionInfoSource session_info_;
  SessionKeys& keys_;
  const std::shared_ptr<IbtConverter> converter_;
  const std::shared_ptr<base::Logger> logger_;
  base::Clock& clock_;

  base::Mutex mu_;
  bool started_ KIVO_GUARDED_BY(mu_) = false;
  // The files a run stopped waiting for, which the next run waits for first;
  // touched by the task alone (one run at a time).
  std::map<std::string, std::string> held_;
  base::Task task_;
};

// The sim's telemetry file name with a drive colon the session info lost
// ("C Users\..." back to "C:Users\...").
std::string TelemetryPath(std::string_view disk_file);

// One run's files: waiting until the sim lets go of them, then converted
// once. Private to the recorder's task.
class IbtFiles {
 public:
  IbtFiles(const IbtConverter& converter, base::Logger& logger) : converter_(converter), logger_(logger) {}

  // Queues a file the sim has finished writing.
  void Finished(const std::string& path, const std::string& session_key);
  // Tries every waiting file once.
  void ConvertFinished();
  // Tries until none waits or `limit` has passed; gives what still waits
  // (path and session key), which the list itself forgets.
  std::map<std::string, std::string> Drain(base::Clock& clock, base::Duration limit);
  std::size_t Waiting() const { return waiting_.size(); }

 private:
  struct WaitingFile {
    std::string session_key;
    bool logged = false;
  };

  const IbtConverter& converter_;
  base::Logger& logger_;
  std::map<std::string, WaitingFile> waiting_;
  std::set<std::string> handled_;
};

}  // namespace kivo::iracing
