// Replay seeks the overlays ask for: the replay is moved to a session time
// and its camera put on the player's car. Keeps no state; each seek reads
// the sim's current replay and camera.
#pragma once

#include <functional>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/games/iracing/session_details.h"

namespace kivo::iracing {

// What a seek needs of the SDK connection.
class ReplaySdk {
 public:
  virtual ~ReplaySdk() = default;
  virtual Result<double> GetFloat(std::string_view name) = 0;
  virtual Result<void> CamSwitchNum(std::string_view car_number, int group, int camera) = 0;
  virtual Result<void> ReplaySearchSessionTime(int session_num, std::int32_t session_time_ms) = 0;
};

class IrsdkReplay final : public ReplaySdk {
 public:
  explicit IrsdkReplay(irsdk::IRSDK& sdk) : sdk_(sdk) {}
  Result<double> GetFloat(std::string_view name) override { return sdk_.GetFloat(name); }
  Result<void> CamSwitchNum(std::string_view car_number, int group, int camera) override {
    return sdk_.CamSwitchNum(car_number, group, camera);
  }
  Result<void> ReplaySearchSessionTime(int session_num, std::int32_t session_time_ms) override {
    return sdk_.ReplaySearchSessionTime(session_num, session_time_ms);
  }

 private:
  irsdk::IRSDK& sdk_;
};

using SessionInfoSource = std::function<Result<SessionInfoPtr>()>;

// Fails with "iRacing isn't showing its replay", "session time %v is out of
// range" or the broadcast's error; a camera that cannot be moved is logged.
Result<void> SeekReplay(ReplaySdk& sdk, const SessionInfoSource& session_info, base::Logger& logger, int session_num,
                        double session_time);

}  // namespace kivo::iracing
