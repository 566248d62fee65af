// The sim's broadcast message: a command and up to three 16-bit arguments
// packed into the message's two parameters and posted to every listener
// without waiting. On Linux the message is a datagram to the abstract Unix
// socket named after it; nobody listening counts as delivered, as with a
// broadcast nobody handles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace kivo::irsdk {

inline constexpr std::string_view kBroadcastMessageName = "IRSDK_BROADCASTMSG";

// Bit set of the camera tool's state.
struct CameraState {
  static constexpr std::uint32_t kIsSessionScreen = 0x0001;
  static constexpr std::uint32_t kIsScenicActive = 0x0002;
  static constexpr std::uint32_t kCamToolActive = 0x0004;
  static constexpr std::uint32_t kUIHidden = 0x0008;
  static constexpr std::uint32_t kUseAutoShotSelection = 0x0010;
  static constexpr std::uint32_t kUseTemporaryEdits = 0x0020;
  static constexpr std::uint32_t kUseKeyAcceleration = 0x0040;
  static constexpr std::uint32_t kUseKey10xAcceleration = 0x0080;
  static constexpr std::uint32_t kUseMouseAimMode = 0x0100;

  std::uint32_t bits = 0;
  bool Has(std::uint32_t flags) const { return (bits & flags) == flags; }
};

enum class RpyPosMode : std::int32_t { kBegin = 0, kCurrent, kEnd };
enum class RpySrchMode : std::int32_t {
  kToStart = 0,
  kToEnd,
  kPrevSession,
  kNextSession,
  kPrevLap,
  kNextLap,
  kPrevFrame,
  kNextFrame,
  kPrevIncident,
  kNextIncident
};
enum class RpyStateMode : std::int32_t { kEraseTape = 0 };
enum class ChatCommandMode : std::int32_t { kMacro = 0, kBeginChat, kReply, kCancel };
enum class PitCommandMode : std::int32_t {
  kClear = 0,
  kWS,
  kFuel,
  kLF,
  kRF,
  kLR,
  kRR,
  kClearTires,
  kFR,
  kClearWS,
  kClearFR,
  kClearFuel
};
enum class TelemCommandMode : std::int32_t { kStop = 0, kStart, kRestart };
enum class FFBCommandMode : std::int32_t { kMaxForce = 0 };
enum class VideoCaptureMode : std::int32_t {
  kTriggerScreenShot = 0,
  kStartVideoCapture,
  kEndVideoCapture,
  kToggleVideoCapture,
  kShowVideoTimer,
  kHideVideoTimer
};

enum class BroadcastCommand : std::int32_t {
  kCamSwitchPos = 0,
  kCamSwitchNum,
  kCamSetState,
  kReplaySetPlaySpeed,
  kReplaySetPlayPosition,
  kReplaySearch,
  kReplaySetState,
  kReloadTextures,
  kChatCommand,
  kPitCommand,
  kTelemCommand,
  kFFBCommand,
  kReplaySearchSessionTime,
  kVideoCapture
};

// The message's parameters as a 64-bit Windows program sees them.
struct BroadcastParams {
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
  bool operator==(const BroadcastParams&) const = default;
};

// Command and argument 1 in wParam, arguments 2 and 3 in lParam; each cut
// to its low 16 bits.
BroadcastParams Pack3(BroadcastCommand cmd, int arg1, int arg2, int arg3);
// Command and argument 1 in wParam, a signed 32-bit value in lParam.
BroadcastParams Pack2(BroadcastCommand cmd, int arg1, std::int32_t value);

// The force value as sent: value x 65536 truncated toward zero, held to the
// signed 32-bit range (NaN sends 0).
std::int32_t FFBValue(float value);

// The sim's rule for car numbers with leading zeros: "07" is 2007, "007" 3007.
Result<int> PadCarNum(std::string_view carNumber);

// Posts the message `messageName` with the parameters to every listener.
Result<void> SendBroadcast(std::string_view messageName, BroadcastParams params);

// The datagram as it travels: u32 message id, u32 zero, u64 wParam, i64
// lParam, little-endian.
inline constexpr std::size_t kBroadcastDatagramSize = 24;
// The abstract socket address (without the leading NUL) for a message name,
// in the run's simulator namespace (shm::SimNamespace).
std::string BroadcastSocketName(std::string_view messageName);

}  // namespace kivo::irsdk
