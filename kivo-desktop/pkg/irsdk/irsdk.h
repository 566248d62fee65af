// IRSDK: the reader of the sim's telemetry interface. It attaches to the
// shared memory, decides whether the sim counts as connected, freezes the
// newest consistent sample buffer into a private copy so that one frame's
// values come from one tick, and gives variable values by name.
//
// Thread-safe: one IRSDK is shared by the adapter's poll task, its live task,
// its recorder and replay seeks. The freeze is global to the object: while a
// buffer is frozen every reader reads the frozen values.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/mutex.h"
#include "pkg/base/thread_annotations.h"
#include "pkg/irsdk/broadcast.h"
#include "pkg/irsdk/errors.h"
#include "pkg/irsdk/layout.h"
#include "pkg/irsdk/session_info.h"
#include "pkg/irsdk/sim_status.h"
#include "pkg/irsdk/source.h"
#include "pkg/live/stale.h"

namespace kivo::irsdk {

struct Options {
  Opener opener;              // default: the sim's mapping and event
  bool customOpener = false;  // a caller's opener skips the sim-status probe
  bool checkSimStatus = true;
  std::string simStatusURL = SimStatusURL();
  std::chrono::milliseconds simStatusTimeout{1000};
  base::Duration staleTimeout = live::StaleTimeout();  // 0 or less: never stale
  base::Clock* clock = nullptr;                        // default: RealClock()
  std::string broadcastMessage{kBroadcastMessageName};
};
using Option = std::function<void(Options&)>;

Option WithOpener(Opener opener);  // also marks the opener as custom
// The default opener on other object names, probe included (tests, parallel runs).
Option WithMemoryNames(std::string mapName, std::string eventName);
Option WithSimStatusURL(std::string url);
Option WithSimStatusCheck(bool check);
Option WithStaleTimeout(base::Duration timeout);
Option WithClock(base::Clock& clock);
// Broadcasts under another message name (tests that listen in parallel).
Option WithBroadcastMessage(std::string name);

// One element for Count 1, a list for Count > 1.
using VarValue = std::variant<Scalar, std::vector<Scalar>>;

class IRSDK {
 public:
  static std::unique_ptr<IRSDK> New(std::vector<Option> options = {});
  ~IRSDK();
  IRSDK(const IRSDK&) = delete;
  IRSDK& operator=(const IRSDK&) = delete;

  // Opens the mapping, asks the sim-status probe, attaches. A failure in the
  // opener or the probe leaves an earlier attachment as it was.
  Result<void> Connect();
  Result<void> ConnectFromBytes(std::vector<std::uint8_t> bytes);
  // Reads the file whole (gzip when it starts with 1F 8B) and attaches it.
  Result<void> ConnectFromFile(const std::filesystem::path& path);
  // Detaches and resets all state but the last tick seen and when it came,
  // so that attaching again to a paused sim is no new tick; harmless when
  // detached.
  void Close();

  enum class Link {
    kNone,    // detached, not connected or unreadable
    kLive,    // connected (or in its replay) with a new tick within the stale timeout
    kPaused,  // connected, but no new tick within the stale timeout
  };
  // The connection decision; also refreshes layout, tick clock and replay state.
  Link CheckLink();
  bool IsConnected() { return CheckLink() == Link::kLive; }
  bool WaitForData(std::chrono::nanoseconds timeout);

  // Waits up to 32 ms for a write, then freezes the newest consistent buffer;
  // true when its tick differs from the previous freeze's.
  Result<bool> FreezeVarBuffer();
  void UnfreezeVarBuffer();

  Result<double> GetFloatAt(std::string_view name, std::int64_t index);
  Result<double> GetFloat(std::string_view name) { return GetFloatAt(name, 0); }
  // Nothing when the variable's bytes lie outside the buffer or its type is unknown.
  Result<std::optional<VarValue>> GetVar(std::string_view name);
  std::vector<VarHeader> GetVarHeaders() const;
  Result<std::int32_t> TickCount() const;
  Result<std::int32_t> SessionInfoUpdate() const;

  // The session info decoded into a generic map, cached by SessionInfoUpdate.
  Result<nlohmann::json> GetSessionInfo();
  // The top-level value under `key`; nothing when absent.
  Result<std::optional<nlohmann::json>> GetSessionSection(std::string_view key);
  Result<void> UnmarshalSessionInfo(SessionInfo& target) const;

  Result<std::vector<std::uint8_t>> Snapshot() const;
  Result<void> DumpTo(const std::filesystem::path& path) const;

  // Broadcast commands: they use none of the reader's state.
  Result<void> CamSwitchPos(int position, int group, int camera) const;
  Result<void> CamSwitchNum(std::string_view carNumber, int group, int camera) const;
  Result<void> CamSetState(CameraState state) const;
  Result<void> ReplaySetPlaySpeed(int speed, bool slowMotion) const;
  Result<void> ReplaySetPlayPosition(RpyPosMode mode, std::int32_t frame) const;
  Result<void> ReplaySearch(RpySrchMode mode) const;
  Result<void> ReplaySetState(RpyStateMode mode) const;
  Result<void> ReloadAllTextures() const;
  Result<void> ReloadTexture(int carIdx) const;
  Result<void> ChatCommand(ChatCommandMode mode) const;
  Result<void> ChatCommandMacro(int macro) const;
  Result<void> PitCommand(PitCommandMode mode, int parameter) const;
  Result<void> TelemCommand(TelemCommandMode mode) const;
  Result<void> FFBCommand(FFBCommandMode mode, float value) const;
  Result<void> ReplaySearchSessionTime(int sessionNum, std::int32_t sessionTimeMs) const;
  Result<void> VideoCapture(VideoCaptureMode mode) const;

 private:
  explicit IRSDK(Options opts);

  struct Located {
    std::span<const std::uint8_t> bytes;
    std::int64_t bufOffset = 0;
    std::int64_t bufLen = 0;  // the chosen sample buffer's length
    const VarHeader* var = nullptr;
    bool layoutChanged = false;
  };

  Result<void> attach(std::shared_ptr<Source> src);
  void resetLocked() KIVO_REQUIRES(mu_);
  void loadLayoutLocked(const Header& h) KIVO_REQUIRES(mu_);
  void syncLayoutLocked(const Header& h) KIVO_REQUIRES(mu_);
  void resyncLayoutLocked() KIVO_REQUIRES(mu_);
  void noteTickLocked(const Header& h) KIVO_REQUIRES(mu_);
  bool staleLocked() const KIVO_REQUIRES_SHARED(mu_);
  bool isStaticLocked() const KIVO_REQUIRES_SHARED(mu_);
  bool hasLiveVarLocked(std::string_view name, const Header& h) const KIVO_REQUIRES_SHARED(mu_);
  Result<Located> locateVarLocked(std::string_view name) const KIVO_REQUIRES_SHARED(mu_);
  Result<std::vector<std::uint8_t>> copyBufferLocked(const Header& h, const VarBufHeader& buf) const
      KIVO_REQUIRES_SHARED(mu_);
  void freezeLocked(std::vector<std::uint8_t> copy, std::int32_t tick, bool& changed) KIVO_REQUIRES(mu_);
  template <class F>
  auto readWithRetry(std::string_view name, F&& read) -> decltype(read(std::declval<const Located&>()));

  Options opts_;
  mutable base::SharedMutex mu_;
  std::shared_ptr<Source> src_ KIVO_GUARDED_BY(mu_);
  std::optional<Header> header_ KIVO_GUARDED_BY(mu_);
  std::vector<VarHeader> varHeaders_ KIVO_GUARDED_BY(mu_);
  // Looked up by string_view, so a read by name allocates nothing.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using ByName = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

  ByName<VarHeader> varHeadersDict_ KIVO_GUARDED_BY(mu_);
  ByName<std::size_t> varIndex_ KIVO_GUARDED_BY(mu_);
  std::vector<std::uint8_t> varHeaderRaw_ KIVO_GUARDED_BY(mu_);
  std::optional<nlohmann::json> sessionInfo_ KIVO_GUARDED_BY(mu_);
  std::int32_t lastSessionInfoUpdate_ KIVO_GUARDED_BY(mu_) = 0;
  std::vector<std::uint8_t> frozenBuf_ KIVO_GUARDED_BY(mu_);
  std::int32_t frozenTick_ KIVO_GUARDED_BY(mu_) = 0;
  bool isFrozen_ KIVO_GUARDED_BY(mu_) = false;
  std::int32_t lastFrozenTick_ KIVO_GUARDED_BY(mu_) = 0;
  int replayState_ KIVO_GUARDED_BY(mu_) = 0;  // 0 live, 1 connection lost, 2 table cleared, 3 replay
  std::int32_t lastTick_ KIVO_GUARDED_BY(mu_) = 0;
  std::optional<base::TimePoint> lastTickAt_ KIVO_GUARDED_BY(mu_);
};

// The newest buffer: highest tick, the first in table order on a tie.
std::optional<std::size_t> NewestBuffer(const std::vector<VarBufHeader>& bufs);
// The second newest (the only one when there is one); nothing with none.
std::optional<std::size_t> SelectBuffer(const std::vector<VarBufHeader>& bufs);

}  // namespace kivo::irsdk
