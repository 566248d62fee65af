// The live service: while the sim runs, one task publishes a frame on the
// live hub for every new tick and keeps the hub's session in step with the
// sim's session info. Start and Stop come from the game handler's poll task.
#pragma once

#include <memory>
#include <mutex>

#include "pkg/base/clock.h"
#include "pkg/base/logger.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task.h"
#include "pkg/games/game.h"
#include "pkg/games/iracing/car_states.h"
#include "pkg/games/iracing/session_details.h"
#include "pkg/live/hub.h"

namespace kivo::iracing {

class LiveService final : public games::LiveService {
 public:
  // `sdk`, `session_info`, `keys` and `clock` must outlive the service.
  LiveService(irsdk::IRSDK& sdk, SessionInfoReader& session_info, std::shared_ptr<live::Hub> hub, SessionKeys& keys,
              std::shared_ptr<base::Logger> logger, base::Clock& clock);
  ~LiveService() override;

  bool IsImplemented() const override { return hub_ != nullptr; }
  // Fails with "iRacing live service already running".
  Result<void> Start() override;
  // Waits for the task, then ends iRacing's session on the hub and forgets
  // the local key; also stops keeping a paused sim's session.
  Result<void> Stop() override;
  // The next Stop keeps the hub's session, the local key and the lap state
  // and marks iRacing paused on the hub: the sim is paused, not gone, so the
  // overlays stay up and a resume is the same session and lap. A Stop after
  // that, or the first fresh tick after a Start, ends the pause.
  void KeepSessionAtStop();

 private:
  void Run(const Context& ctx);
  live::Frame ReadFrame();
  // Whether the session time went back far enough to mean a restart.
  bool Restarted(const live::Frame& frame);
  // Tells the session keys that the sim's session is seen anew at `session_time`.
  void ResumeKey(const irsdk::SessionInfo& info, double session_time);
  void RefreshSession();
  double Read(std::string_view name);

  irsdk::IRSDK& sdk_;
  SessionInfoReader& session_info_;
  const std::shared_ptr<live::Hub> hub_;
  SessionKeys& keys_;
  const std::shared_ptr<base::Logger> logger_;
  base::Clock& clock_;

  // Touched by the task alone while it runs; kept over a pause.
  double last_time_ = 0;
  CarStates states_;
  std::int64_t session_num_ = -1;

  base::Mutex mu_;
  bool started_ KIVO_GUARDED_BY(mu_) = false;
  bool keep_at_stop_ KIVO_GUARDED_BY(mu_) = false;
  bool keeping_ KIVO_GUARDED_BY(mu_) = false;
  base::Task task_;
};

}  // namespace kivo::iracing
