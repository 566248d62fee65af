/*
 * Moves the sim's replay to a session time, trying first to put the camera on the player's car.
 * The replay state and the time are checked before anything is sent, so a refused seek leaves the
 * camera alone. A camera failure is logged and the seek goes on.
 */
#include "pkg/games/iracing/replay.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "pkg/games/iracing/channel_vars.h"

namespace kivo::iracing {

namespace {

Result<void> CameraOnPlayer(ReplaySdk& sdk, const SessionInfoSource& session_info) {
  auto info = session_info();
  if (!info) return Fail(std::move(info.error()));
  const irsdk::Driver* player = PlayerDriver(**info);
  if (player == nullptr) return Fail("the session info doesn't list the player's car");
  // An unreadable car index is no failure: the switch is then simply made.
  if (auto car = sdk.GetFloat("CamCarIdx"); car && static_cast<std::int64_t>(*car) == player->CarIdx) return {};
  auto group = sdk.GetFloat("CamGroupNumber");
  if (!group) return Fail(std::move(group.error()));
  auto camera = sdk.GetFloat("CamCameraNumber");
  if (!camera) return Fail(std::move(camera.error()));
  return sdk.CamSwitchNum(player->CarNumber, static_cast<int>(*group), static_cast<int>(*camera));
}

}  // namespace

Result<void> SeekReplay(ReplaySdk& sdk, const SessionInfoSource& session_info, base::Logger& logger, int session_num,
                        double session_time) {
  auto playing = sdk.GetFloat("IsReplayPlaying");
  if (!playing || *playing == 0) return Fail("iRacing isn't showing its replay");
  // Rounds up, so 12.3401 s becomes 12341 ms and never an earlier moment.
  const double ms = std::ceil(session_time * 1000);
  // Written as a negation so that NaN fails too.
  if (!(ms >= 0 && ms <= std::numeric_limits<std::int32_t>::max())) {
    return Fail(fmt::format("session time {} is out of range", session_time));
  }
  if (auto moved = CameraOnPlayer(sdk, session_info); !moved) {
    logger.Warn("The replay camera couldn't be put on the player's car", {{"error", moved.error().message()}});
  }
  return sdk.ReplaySearchSessionTime(session_num, static_cast<std::int32_t>(ms));
}

}  // namespace kivo::iracing
