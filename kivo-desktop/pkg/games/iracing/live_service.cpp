/*
 * Turns each fresh tick of the sim's variable buffer into a frame for the live hub. The task
 * freezes the buffer, copies the values out, sends the session when it is due, then publishes the
 * frame and unfreezes. Start and Stop share three flags under one lock, which decide whether a
 * stop ends the session or only pauses it. The lap state, session number and last session time
 * have no lock: Start resets them before the task begins, and from then on the task alone uses
 * them.
 */
#include "pkg/games/iracing/live_service.h"

#include <cmath>
#include <limits>
#include <utility>

#include "pkg/games/iracing/channel_vars.h"

namespace kivo::iracing {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::string_view kSim = "iracing";
constexpr auto kFreezePause = std::chrono::milliseconds(250);
// Counted in published frames, not in time; the first frame is number 0 and so refreshes at once.
constexpr std::uint64_t kRefreshEvery = 60;

// The rubber of session 0, the last entry numbered 0 when several are.
std::string_view SessionZeroRubber(const irsdk::SessionInfo& info) {
  std::string_view rubber;
  for (const irsdk::Session& session : info.SessionInfo.Sessions) {
    if (session.SessionNum == 0) rubber = session.SessionTrackRubberState;
  }
  return rubber;
}

}  // namespace

LiveService::LiveService(irsdk::IRSDK& sdk, SessionInfoReader& session_info, std::shared_ptr<live::Hub> hub,
                         SessionKeys& keys, std::shared_ptr<base::Logger> logger, base::Clock& clock)
    : sdk_(sdk),
      session_info_(session_info),
      hub_(std::move(hub)),
      keys_(keys),
      logger_(std::move(logger)),
      clock_(clock) {}

LiveService::~LiveService() { (void)Stop(); }  // Stop never fails

Result<void> LiveService::Start() {
  std::lock_guard lock(mu_);
  if (started_) return Fail("iRacing live service already running");
  started_ = true;
  // A paused sim ticks on where it stopped: its lap goes on, and so does the lap state.
  const bool resumed = std::exchange(keeping_, false);
  keep_at_stop_ = false;
  // After a pause last_time_ stays, so a session restarted meanwhile still shows as time going
  // back. From 0 no restart can show, as that needs a time below -1.
  if (!resumed) {
    states_ = CarStates();
    session_num_ = -1;
    last_time_ = 0;
  }
  return task_.Start([this](const Context& ctx) { Run(ctx); });
}

Result<void> LiveService::Stop() {
  bool ran = false;
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    ran = std::exchange(started_, false);
    keep = ran && std::exchange(keep_at_stop_, false);
    // With no task running, Stop still goes on if a pause is being kept, and ends it; otherwise
    // there is nothing to undo.
    if (!ran && !std::exchange(keeping_, false)) return {};
    keeping_ = keep;
  }
  // Stopped before the hub changes, so that no late frame follows the end of the session.
  if (ran) task_.Stop();
  hub_->SetPaused(kSim, keep);
  if (keep) return {};
  hub_->EndSession(kSim);
  keys_.NewLocal();
  return {};
}

void LiveService::KeepSessionAtStop() {
  std::lock_guard lock(mu_);
  // Start clears this, so a request made while nothing runs doesn't reach the next run.
  keep_at_stop_ = true;
}

void LiveService::Run(const Context& ctx) {
  logger_->Debug("iRacing live service started");
  std::uint64_t count = 0;
  while (!ctx.Done()) {
    auto fresh = sdk_.FreezeVarBuffer();
    if (!fresh) {
      SleepFor(clock_, ctx, kFreezePause);
      continue;
    }
    if (*fresh) {
      live::Frame frame = ReadFrame();
      // The key is resumed before RefreshSession asks for it; the other way round, the session
      // could go out under a newly made key.
      if (count == 0) {
        if (auto info = session_info_.Get()) ResumeKey(**info, frame.SessionTime);
      }
      // On a counted refresh Restarted isn't called and last_time_ stays as it was, so the next
      // frame is compared with the older time.
      if (count % kRefreshEvery == 0 || Restarted(frame)) RefreshSession();
      // Told before the first fresh frame that a paused sim ticks again.
      if (count == 0) hub_->SetPaused(kSim, false);
      hub_->Publish(frame);
      ++count;
    }
    // ResumeKey and RefreshSession read the buffer as well, so it stays frozen until the hub has
    // the frame.
    sdk_.UnfreezeVarBuffer();
  }
  logger_->Debug("iRacing live service stopped");
}

double LiveService::Read(std::string_view name) {
  auto value = sdk_.GetFloatAt(name, 0);
  return value ? *value : kNaN;
}

live::Frame LiveService::ReadFrame() {
  live::Frame frame;
  if (double t = Read("SessionTime"); !std::isnan(t)) frame.SessionTime = t;
  if (auto playing = sdk_.GetFloatAt("IsReplayPlaying", 0); playing && *playing != 0) {
    frame.Replaying = true;
    if (double t = Read("ReplaySessionTime"); !std::isnan(t)) frame.ReplayTime = t;
    if (double n = Read("ReplaySessionNum"); !std::isnan(n)) frame.ReplaySessionNum = static_cast<std::int64_t>(n);
  }
  if (auto garage = sdk_.GetFloatAt("IsInGarage", 0); garage && *garage != 0) frame.HideOverlays = true;
  for (const ChannelVar& row : ChannelVars()) {
    if (!row.Live) continue;
    if (auto value = sdk_.GetFloatAt(row.Var, 0))
      frame.Set(row.Channel, static_cast<float>(Apply(row.Transform, *value)));
  }
  const double num = Read("SessionNum");
  const std::int64_t session_num = std::isnan(num) ? -1 : static_cast<std::int64_t>(num);
  // The lap state never sees a replay's frames: back from one, it starts
  // again from nothing and has no lap time until the next line crossing.
  if (frame.Replaying || session_num != session_num_) {
    states_ = CarStates();
    session_num_ = session_num;
  }
  if (!frame.Replaying) {
    auto distance = frame.Get(channels::kLapDistance);
    CarStep step = states_.Next(frame.SessionTime, distance ? *distance : kNaN, Read("PlayerTrackSurface"),
                                Read("PlayerIncidents"));
    frame.Set(channels::kCarState, static_cast<float>(step.Bits));
    if (!std::isnan(step.LapTime)) frame.Set(channels::kLapTime, static_cast<float>(step.LapTime));
  }
  return frame;
}

bool LiveService::Restarted(const live::Frame& frame) {
  if (frame.Replaying) return false;
  const double previous = last_time_;
  last_time_ = frame.SessionTime;
  // Only more than a second back counts: after 100.0, a time of 99.5 is no restart and 98.9 is.
  if (!(frame.SessionTime < previous - 1)) return false;
  if (auto info = session_info_.Get(); info && (*info)->WeekendInfo.SubSessionID == 0) {
    // Only a local key is renewed; a subsession's key is its id. Renewing comes first because
    // ResumeKey leaves a key already in use as it is.
    keys_.NewLocal();
    ResumeKey(**info, frame.SessionTime);
  }
  return true;
}

void LiveService::ResumeKey(const irsdk::SessionInfo& info, double session_time) {
  if (auto resumed = keys_.Resume(info, session_time, Read("SessionUniqueID")); !resumed) {
    logger_->Warn("Couldn't keep the session's key for the next start: its replays won't find what was recorded",
                  {{"error", resumed.error().message()}});
  }
}

void LiveService::RefreshSession() {
  auto got = session_info_.Get();
  // Without session info the hub keeps the session it had.
  if (!got) return;
  const irsdk::SessionInfo& info = **got;
  const double num = Read("SessionNum");
  live::Session session;
  session.Sim = kSim;
  if (const irsdk::Driver* player = PlayerDriver(info)) {
    session.CarID = player->CarID;
    session.CarName = player->CarScreenName;
  }
  const irsdk::WeekendInfo& weekend = info.WeekendInfo;
  session.TrackID = weekend.TrackID;
  session.TrackName = weekend.TrackDisplayName.empty() ? weekend.TrackName : weekend.TrackDisplayName;
  session.TrackLength = ParseTrackLength(weekend.TrackLength);
  session.SessionNum = std::isnan(num) ? -1 : static_cast<std::int64_t>(num);
  for (const irsdk::Session& entry : info.SessionInfo.Sessions) {
    if (entry.SessionNum == session.SessionNum) {
      session.SessionType = entry.SessionType;
      break;
    }
  }
  session.SessionKey = keys_.Key(info);
  if (auto constants = CarConstants(info.DriverInfo)) {
    session.Constants = std::make_shared<const live::Constants>(std::move(*constants));
  }
  const irsdk::SetupOptions& options = weekend.WeekendOptions.SetupOptions;
  // No logger is passed, so a text not known is not reported again at every refresh.
  session.Weather = SessionWeather(weekend.WeekendSetup.TrackCleanup, weekend.WeekendSetup.TrackDynamicTrack,
                                   SessionZeroRubber(info), nullptr, options);
  session.SimDate = SimDate(options);
  hub_->SetSession(std::move(session));
}

}  // namespace kivo::iracing
