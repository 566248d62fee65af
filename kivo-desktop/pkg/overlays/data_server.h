// The overlay data server: one WebSocket endpoint on 127.0.0.1 that feeds the
// stage page of the overlay host with live frames, recorded samples, the
// comparison lap, the track layout and the timeline. Only a page that knows
// this run's token, and comes from the stage's origin, gets in.
//
// Thread-safety: Start and Stop are called from the overlay service's task;
// SetReference and SetTrackLayout from any task. The server runs its own
// tasks (the frame pump, the recording pump, and per page a request loop and
// a forwarder of its events) and never calls back into its owner while
// holding its lock. Nothing that serves every page waits for one page: frames
// are dropped at a full queue (each subscription's in turn), and a page whose
// event backlog fills up too is closed, to reconnect to a fresh state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/overlays/comparison_lap.h"
#include "pkg/overlays/replay_control.h"
#include "pkg/overlays/track_layout.h"

namespace kivo::live {
class Hub;
}
namespace kivo::recording {
class Store;
}

namespace kivo::overlays {

// The one origin the stage page has inside the overlay host.
inline constexpr std::string_view kStageOrigin = "kivo-widget://stage";

class DataServer {
 public:
  struct Options {
    // Required: the live hub the frames, the session and the sim's pause come from.
    std::shared_ptr<live::Hub> Hub;
    // Required.
    std::shared_ptr<base::Logger> Logger;
    // Development builds also accept pages from http://localhost and
    // http://127.0.0.1 on any port.
    bool AllowDevOrigins = false;
    // None: no history, laps or replay frames (every replay value is NaN).
    std::shared_ptr<recording::Store> Recordings;
    // A sim name to that sim's replay control; none: replays can't be moved.
    ReplayLookup Replays;
    // Times the rate limits of subscriptions, the recording batches and the
    // write and header limits; RealClock() when null.
    base::Clock* Clock = nullptr;
  };

  explicit DataServer(Options options);
  ~DataServer();  // stops
  DataServer(const DataServer&) = delete;
  DataServer& operator=(const DataServer&) = delete;

  // The store and the replay lookup, when the owner gets them after
  // construction; only before Start.
  void UseRecordings(std::shared_ptr<recording::Store> store);
  void UseReplays(ReplayLookup replays);

  // Makes a new token, listens on 127.0.0.1 with a port the system picks and
  // starts the pumps. Fails when the random source or the listener does.
  Result<void> Start();
  // Closes the listener and every page connection and ends the pumps. Does
  // nothing when not running; safe to call again.
  void Stop();

  // Valid after a successful Start, for the overlay host's command line.
  std::uint16_t Port() const;
  // 48 lowercase hex digits; never log it.
  std::string Token() const;

  // The comparison lap now shown, or none; every page is told at once.
  void SetReference(std::optional<ComparisonLap> lap);
  // Whether signing in would bring a comparison lap; every page is told when it changed.
  void SetSignInNeeded(bool needed);
  // The track layout now shown, or none; every page is told when it changed.
  void SetTrackLayout(std::optional<TrackLayout> layout);

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kivo::overlays
