/*
 * Publishes telemetry records into a shared-memory image, one for each Step, and signals an event
 * after each. Start loads the replay, checks the config, and creates the mapping and event; the
 * constructor then lays out the image and marks it connected. Step takes its record either from
 * the replay, looping, or from DriveLocked, which writes a simulated car over a copy of the first
 * record. An open telemetry file gets the same step without the live-only variables, which sit
 * after the file's own. Threads share all changing state through mu_, and the helpers ending in
 * Locked count on it being held.
 */
#include "simulator.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <utility>

#include "pkg/base/frame_trace.h"
#include "pkg/ibtTelemetry/writer.h"
#include "pkg/irsdk/broadcast.h"
#include "pkg/irsdk/layout.h"

namespace kivo::fakeiracing {
namespace {

// The sim keeps 512 KiB for its session info; a longer text gets more.
std::int32_t SessionInfoRoom(std::size_t textLen) {
  constexpr std::int32_t kSimRoom = 512 * 1024;
  // Rounds up to whole 4096-byte blocks with at least one block to spare: 600000 bytes of text get
  // 606208. The room is fixed when the image is made, so the spare is what a disk-file line added
  // later can grow into.
  auto need = static_cast<std::int32_t>((textLen + 4096 + 4095) / 4096 * 4096);
  return std::max(kSimRoom, need);
}

std::string QuotedPath(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    // Escaped so that a quote or backslash in the path doesn't end or change the quoted value: a"b
    // becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The text with its TelemetryDiskFile line naming `diskFile`.
std::string WithDiskFile(const std::string& text, const std::string& diskFile) {
  // With no drive running the text goes out as it stands, even if it already has a
  // TelemetryDiskFile line of its own.
  if (diskFile.empty()) return text;
  constexpr std::string_view kKey = "TelemetryDiskFile:";
  auto at = text.find(kKey);
  // Without the line, a TelemetryOptions block goes in directly under WeekendInfo. Its indents of
  // one and two spaces make the nesting, so they matter. A text without WeekendInfo is left
  // unchanged.
  if (at == std::string::npos) {
    auto weekend = text.find("WeekendInfo:\n");
    if (weekend == std::string::npos) return text;
    auto insertAt = weekend + std::string_view("WeekendInfo:\n").size();
    return text.substr(0, insertAt) + " TelemetryOptions:\n  TelemetryDiskFile: " + diskFile + "\n" +
           text.substr(insertAt);
  }
  // The rest of the line after the key is replaced. When the key is on a last line without a
  // newline, nothing follows to be kept.
  auto end = text.find('\n', at);
  return text.substr(0, at + kKey.size()) + " " + diskFile + (end == std::string::npos ? "" : text.substr(end));
}

// The text with its TrackLength line giving `metres` (the driven track's).
std::string WithTrackLength(const std::string& text, double metres) {
  constexpr std::string_view kKey = "TrackLength:";
  auto at = text.find(kKey);
  if (at == std::string::npos) return text;
  auto end = text.find('\n', at);
  // 5793 metres are written as "5.79 km".
  return text.substr(0, at + kKey.size()) + fmt::format(" {:.2f} km", metres / 1000) +
         (end == std::string::npos ? "" : text.substr(end));
}

double SessionTimeOf(const Replay& r, std::int64_t record) {
  auto it = r.ibt.VarHeaders.find("SessionTime");
  // A file without the variable counts as time 0, as does a value that can't be read.
  if (it == r.ibt.VarHeaders.end()) return 0;
  return ibtTelemetry::ValueAt(r.Record(record), it->second, 0).value_or(0);
}

double FirstSessionTime(const Replay& r) { return SessionTimeOf(r, 0); }

// Variables the sim publishes live but never writes to its files: the replay
// and camera state, appended to the file's table while driving.
struct LiveVar {
  std::string_view name;
  // DrivingTable gives type 5 eight bytes and the other types here four.
  std::int32_t type;
  std::string_view desc;
};
// The eight-byte variable stands first because DrivingTable starts these at a multiple of 8, which
// keeps it aligned. DriveLocked sets values by these names, so a renamed entry has to change there
// too.
constexpr LiveVar kLiveVars[] = {
    {"ReplaySessionTime", 5, "Session time of the replay frame shown"},
    {"IsReplayPlaying", 1, "The replay is being shown"},
    {"IsInGarage", 1, "The player is in the garage"},
    {"ReplayFrameNum", 2, "Replay frame shown, 60 a second"},
    {"ReplayFrameNumEnd", 2, "Replay frames after the one shown"},
    {"ReplayPlaySpeed", 2, "Replay play speed"},
    {"ReplaySessionNum", 2, "Session of the replay frame shown"},
    {"CamCarIdx", 2, "Car the camera follows"},
    {"CamGroupNumber", 2, "Camera group shown"},
    {"CamCameraNumber", 2, "Camera shown"},
};

void PutText(std::span<std::uint8_t> field, std::string_view text) {
  // At most one byte less than the field is copied. The caller's zeroed buffer supplies the
  // closing NUL, and a longer text is cut.
  std::copy_n(text.begin(), std::min(text.size(), field.size() - 1), field.begin());
}

ImageTable DrivingTable(const Replay& r) {
  // The file's record length is rounded up to 8 before anything is appended. With 1001 bytes the
  // first live variable starts at 1008 and the next at 1016.
  ImageTable t{r.varTable, r.numVars(), (r.bufLen() + 7) / 8 * 8, r.ibt.VarHeaders};
  for (const LiveVar& v : kLiveVars) {
    ibtTelemetry::VarHeader header;
    header.Type = v.type;
    header.Offset = t.bufLen;
    header.Count = 1;
    // One entry of the variable table: type, offset and count, then the name at 16 and the
    // description at 48. The bytes not written stay zero, which leaves the unit empty.
    std::uint8_t bytes[144]{};
    std::memcpy(bytes, &header.Type, 4);
    std::memcpy(bytes + 4, &header.Offset, 4);
    std::memcpy(bytes + 8, &header.Count, 4);
    PutText(std::span(bytes).subspan(16, 32), v.name);
    PutText(std::span(bytes).subspan(48, 64), v.desc);
    // The raw table is what readers of the image see, and vars is what the driven record is
    // written through. Both must get the same offset.
    t.table.insert(t.table.end(), std::begin(bytes), std::end(bytes));
    t.vars.emplace(std::string(v.name), header);
    t.bufLen += v.type == 5 ? 8 : 4;
    ++t.numVars;
  }
  return t;
}

ibtTelemetry::Layout DiskLayout(const Replay& r, std::string sessionInfo) {
  ibtTelemetry::Layout layout;
  layout.Version = r.ibt.Header.Version;
  layout.TickRate = r.tickRate();
  // The file's own record length, not the image's: the live-only variables are not written to
  // disk.
  layout.BufLen = r.bufLen();
  for (const auto& v : irsdk::ParseVarHeaders(r.varTable, 0, r.numVars())) {
    layout.Vars.push_back(
        {static_cast<std::int32_t>(v.Type), v.Offset, v.Count, v.CountAsTime, v.Name, v.Desc, v.Unit});
  }
  layout.SessionInfo = std::move(sessionInfo);
  layout.DiskSubHeader = r.ibt.DiskSubHeader;
  // No records exist yet; BusyTelemetryFile::Finish puts in the real count.
  layout.DiskSubHeader.SessionRecordCount = 0;
  return layout;
}

}  // namespace

Result<std::unique_ptr<Simulator>> Simulator::Start(const Config& config) {
  auto replay = LoadReplay(config.ibt);
  if (!replay) return Fail(std::move(replay.error()));
  // The config is checked before the mapping and event are created, so a refused one leaves
  // neither behind.
  if (config.numBuf < 1 || config.numBuf > irsdk::kMaxBufs)
    return Fail(Errorf("fake-iracing: {} buffers", config.numBuf));
  // Written as a negated range so that NaN is refused too.
  if (!(config.timeScale > 0 && config.timeScale <= 100)) return Fail("fake-iracing: time scale not in (0, 100]");
  std::optional<Track> track;
  if (!config.driveTrack.empty()) {
    auto loaded = Track::Load(config.driveTrack);
    if (!loaded) return Fail(Wrap(std::move(loaded.error()), "fake-iracing: track"));
    track = std::move(*loaded);
  }
  // The table has to be settled before the spec, since its length and the record length decide the
  // size of the mapping.
  ImageTable table = track ? DrivingTable(*replay)
                           : ImageTable{replay->varTable, replay->numVars(), replay->bufLen(), replay->ibt.VarHeaders};
  irsdk::ImageSpec spec{2,
                        replay->tickRate(),
                        config.numBuf,
                        table.bufLen,
                        table.numVars,
                        SessionInfoRoom(replay->sessionInfo.size()),
                        config.publishing};
  // This writer only gives the size; the constructor makes its own from the same spec.
  irsdk::ImageWriter writer(spec);
  auto mem = shm::Memory::Open(config.mapName, static_cast<std::int32_t>(writer.Size()));
  if (!mem) return Fail(Wrap(std::move(mem.error()), "fake-iracing: mapping"));
  auto event = shm::NamedEvent::Create(config.eventName);
  if (!event) return Fail(Wrap(std::move(event.error()), "fake-iracing: event"));
  return std::unique_ptr<Simulator>(new Simulator(std::move(*replay), std::move(table), config, spec, std::move(*mem),
                                                  std::move(*event), std::move(track)));
}

// The session text is read from replay_, not from the parameter, which has been moved from by
// then. It also needs the track's length before the body moves the track into the driver.
Simulator::Simulator(Replay replay, ImageTable table, const Config& config, irsdk::ImageSpec spec, shm::Memory mem,
                     shm::NamedEvent event, std::optional<Track> track)
    : replay_(std::move(replay)),
      table_(std::move(table)),
      sessionInfo_(track ? WithTrackLength(replay_.sessionInfo, track->length()) : replay_.sessionInfo),
      config_(config),
      writer_(spec),
      mem_(std::move(mem)),
      event_(std::move(event)) {
  if (track) {
    driver_.emplace(std::move(*track), config_.drive, FirstSessionTime(replay_));
    const auto first = replay_.Record(0);
    driven_.emplace(table_.vars, first, config_.drive.car.fuel_capacity);
    // Channels the driven car doesn't write keep the values of the first record. The bytes added
    // for the live variables start at zero.
    record_.assign(first.begin(), first.end());
    record_.resize(static_cast<std::size_t>(table_.bufLen));
  }
  // The connected status is set last, so a reader that waits for it finds the table and session
  // info in place.
  writer_.Lay(image(), table_.table);
  WriteSessionInfoLocked();
  writer_.SetStatus(image(), true);
}

Simulator::~Simulator() {
  std::lock_guard lock(mu_);
  // Finish still writes the record count and releases the lock for a drive nobody stopped.
  if (driving_) (void)driving_->Finish();  // best effort on the way out
}

std::span<std::uint8_t> Simulator::image() { return {static_cast<std::uint8_t*>(mem_.GetPointer()), writer_.Size()}; }

// sessionInfo_ is kept without the drive's path, which is merged in on each write. Clearing
// diskFile_ and writing again is therefore enough to take the path out.
void Simulator::WriteSessionInfoLocked() { writer_.WriteSessionInfo(image(), WithDiskFile(sessionInfo_, diskFile_)); }

void Simulator::SetTableCleared(bool cleared) {
  std::lock_guard lock(mu_);
  auto img = image();
  auto table = img.subspan(static_cast<std::size_t>(writer_.VarHeaderOffset()), table_.table.size());
  std::int32_t numVars = cleared ? 0 : table_.numVars;
  if (cleared) {
    std::fill(table.begin(), table.end(), std::uint8_t{0});
  } else {
    std::copy(table_.table.begin(), table_.table.end(), table.begin());
  }
  // Byte 24 of the header holds NumVars. When the table is laid out again, its entries are copied
  // back before the count announces them.
  std::memcpy(img.data() + 24, &numVars, sizeof numVars);
}

void Simulator::SetSessionInfo(std::string text) {
  std::lock_guard lock(mu_);
  sessionInfo_ = std::move(text);
  WriteSessionInfoLocked();
}

Result<void> Simulator::Step() {
  std::lock_guard lock(mu_);
  // The tick starts at 1 or higher and keeps rising when the replay loops. With 100 records, step
  // 100 shows record 0 again under a tick 100 above the first.
  const std::int32_t tick = std::max(replay_.firstTick, 1) + static_cast<std::int32_t>(steps_);
  const auto disk = driver_ ? DriveLocked(tick) : replay_.Record(steps_ % replay_.count);
  // While driving, the image gets the long record with the live variables, and disk is the shorter
  // part for the file.
  writer_.Publish(image(), driver_ ? std::span<const std::uint8_t>(record_) : disk, tick);
  if (base::trace::Enabled()) {
    base::trace::Hop("tick", driver_ ? driver_->state().session_time : SessionTimeOf(replay_, steps_ % replay_.count));
  }
  lastTick_ = tick;
  ++steps_;
  Result<void> result;
  if (driving_) result = driving_->Append(disk);
  // The event is set even if the append failed, so waiting readers still wake for the published
  // record. The append's error is the one returned.
  if (auto ok = event_.Set(); !ok && result) result = ok;
  return result;
}

std::span<const std::uint8_t> Simulator::DriveLocked(std::int32_t tick) {
  const std::int32_t lap = driver_->state().lap;
  // One step lasts timeScale / tickRate session seconds: at scale 2 and 60 ticks a second, 1/30 s.
  const CarState& car = driver_->Step(config_.timeScale / replay_.tickRate());
  // The lap number was read before the step so that a change shows here. Going from 3 to 4 reports
  // lap 3; leaving lap 0 reports nothing.
  if (car.lap != lap && lap > 0) finished_.push_back({lap, car.lap_last_time});
  tape_.Record(car);
  driven_->Write(record_, car, tick);
  // The file's part is copied now, before a playing replay overwrites record_ with the taped car.
  disk_.assign(record_.begin(), record_.begin() + replay_.bufLen());
  // While the replay plays the image shows the taped car; the session goes on.
  const std::int64_t frame = tape_.frame(), to_end = tape_.framesToEnd();
  // The two frame numbers were read before this call, so they give the tape's position at the
  // start of the step.
  const CarState* shown = tape_.Advance();
  if (shown != nullptr) {
    driven_->Write(record_, *shown, tick);
    // Put back after the taped car is written, so SessionTime follows the live car while
    // ReplaySessionTime gives the taped moment.
    driven_->Set(record_, "SessionTime", car.session_time);
  }
  const std::pair<std::string_view, double> live[] = {
      {"IsReplayPlaying", shown != nullptr},
      {"ReplayFrameNum", static_cast<double>(frame)},
      {"ReplayFrameNumEnd", static_cast<double>(to_end)},
      {"ReplayPlaySpeed", tape_.speed()},
      {"ReplaySessionNum", 0},
      {"ReplaySessionTime", shown != nullptr ? shown->session_time : car.session_time},
      {"CamCarIdx", camera_.car},
      {"CamGroupNumber", camera_.group},
      {"CamCameraNumber", camera_.camera},
  };
  for (const auto& [name, value] : live) driven_->Set(record_, name, value);
  // The span points into disk_ and holds until the next driven step refills it.
  return disk_;
}

std::vector<FinishedLap> Simulator::TakeFinishedLaps() {
  std::lock_guard lock(mu_);
  // Emptied under the same lock, so each lap is handed out once.
  return std::exchange(finished_, {});
}

Result<double> Simulator::PlayReplay(std::optional<double> from) {
  std::lock_guard lock(mu_);
  if (!driver_) return Fail("fake-iracing: no replay without --drive-track");
  // A given time is used as it is; the tape is asked only when there is none.
  const auto start = from ? from : tape_.LastLapStart();
  if (!start) return Fail("fake-iracing: no whole lap on the replay tape yet");
  // An earlier broadcast may have left another speed.
  tape_.SetSpeed(1);
  tape_.Play(*start);
  return *start;
}

void Simulator::StopReplay() {
  std::lock_guard lock(mu_);
  tape_.Stop();
}

void Simulator::HandleBroadcast(int command, int arg1, std::int64_t lParam) {
  using Cmd = irsdk::BroadcastCommand;
  std::lock_guard lock(mu_);
  switch (static_cast<Cmd>(command)) {
    case Cmd::kCamSwitchNum:
      // The low 16 bits give the group and the next 16 the camera: 0x00020003 is group 3, camera
      // 2. The car is set to 0 whatever arg1 says.
      camera_ = {0, static_cast<int>(lParam & 0xFFFF), static_cast<int>((lParam >> 16) & 0xFFFF)};
      break;
    case Cmd::kReplaySetPlaySpeed:
      tape_.SetSpeed(arg1);
      break;
    case Cmd::kReplaySetPlayPosition:
      // Position and seek commands do nothing unless the replay is playing, while a speed is
      // passed on at any time.
      if (tape_.playing()) tape_.SetPosition(arg1, static_cast<std::int32_t>(lParam));
      break;
    case Cmd::kReplaySearchSessionTime:
      // The time comes in milliseconds: 95500 seeks to 95.5 s.
      if (tape_.playing()) tape_.Seek(static_cast<double>(lParam) / 1000);
      break;
    default:
      break;
  }
}

void Simulator::SetConnected(bool connected) {
  std::lock_guard lock(mu_);
  writer_.SetStatus(image(), connected);
}

std::int32_t Simulator::lastTick() const {
  std::lock_guard lock(mu_);
  // Stays 0 until the first Step.
  return lastTick_;
}

std::int64_t Simulator::steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

Result<std::filesystem::path> Simulator::StartDriving() {
  std::lock_guard lock(mu_);
  // Starting twice is not an error: the running drive's path comes back and no second file is
  // made.
  if (driving_) return driving_->path();
  // The process id and a counter keep names apart between runs and between drives. The counter
  // moves on even if creating the file fails.
  auto path =
      config_.telemetryDir / fmt::format("{}-drive-{}-{}.ibt", config_.ibt.stem().string(), getpid(), ++drives_);
  // The path goes into the file's own text first. diskFile_ is left alone until the file exists,
  // so a failed create doesn't change the image's session info.
  std::string text = WithDiskFile(sessionInfo_, QuotedPath(path));
  auto layout = DiskLayout(replay_, text);
  // The drive's own date, as the sim writes it: the source file's is years
  // old, and the program's clean-up deletes recordings that old.
  layout.DiskSubHeader.SessionStartDate = static_cast<std::uint64_t>(std::time(nullptr));
  auto prefix = ibtTelemetry::EncodePrefix(layout, lastTick_);
  auto file = BusyTelemetryFile::Create(path, prefix);
  if (!file) return Fail(std::move(file.error()));
  driving_ = std::move(*file);
  diskFile_ = QuotedPath(path);
  // The path is announced only now that the file exists and is locked, so a program that follows
  // it finds it busy.
  WriteSessionInfoLocked();
  return path;
}

Result<Parked> Simulator::StopDriving() {
  std::lock_guard lock(mu_);
  if (!driving_) return Fail("fake-iracing: not driving");
  // Copied out before the reset below destroys the file object.
  Parked parked{driving_->path(), driving_->records()};
  auto ok = driving_->Finish();
  // The drive ends even when Finish failed: the path leaves the session info and a new drive can
  // start. The error is returned after that.
  driving_.reset();
  diskFile_.clear();
  WriteSessionInfoLocked();
  if (!ok) return Fail(std::move(ok.error()));
  return parked;
}

}  // namespace kivo::fakeiracing
