#include "pkg/games/iracing/converter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "pkg/games/iracing/attachments.h"
#include "pkg/games/iracing/car_states.h"
#include "pkg/games/iracing/channel_vars.h"
#include "pkg/games/iracing/session_details.h"
#include "pkg/ibtTelemetry/ibt.h"
#include "pkg/recording/stint_writer.h"

namespace kivo::iracing {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kSliceRecords = 64;

// A variable of the file, when it has one of a known type.
std::optional<ibtTelemetry::VarHeader> FileVar(const ibtTelemetry::IbtTelemetry& ibt, std::string_view name) {
  auto it = ibt.VarHeaders.find(std::string(name));
  if (it == ibt.VarHeaders.end() || it->second.Type < 0 || it->second.Type > 5) return std::nullopt;
  return it->second;
}

// One batch of records as columns of numbers, a row per variable.
class Columns {
 public:
  Columns(std::size_t rows, std::size_t capacity) : width_(capacity), values_(rows * capacity) {}

  // Decodes `var` of the first `count` records into row `row`; NaN when the
  // file has no such variable.
  std::span<double> Decode(std::span<const std::uint8_t> batch, std::size_t len, std::size_t count, std::size_t row,
                           const std::optional<ibtTelemetry::VarHeader>& var) {
    std::span<double> out(values_.data() + row * width_, count);
    if (var) {
      ibtTelemetry::ColumnAt(batch, len, *var, out);
    } else {
      std::fill(out.begin(), out.end(), kNaN);
    }
    return out;
  }

  double At(std::size_t row, std::size_t i) const { return values_[row * width_ + i]; }

 private:
  std::size_t width_;
  std::vector<double> values_;
};

struct FileChannel {
  ibtTelemetry::VarHeader Var;
  iracing::Transform Transform = iracing::Transform::kNone;
};

// The player's entry, or the entry at DriverCarIdx when none matches.
const irsdk::Driver* FilePlayer(const irsdk::SessionInfo& info) {
  if (const irsdk::Driver* player = PlayerDriver(info)) return player;
  const auto& drivers = info.DriverInfo.Drivers;
  const std::int64_t idx = info.DriverInfo.DriverCarIdx;
  if (idx >= 0 && idx < static_cast<std::int64_t>(drivers.size())) return &drivers[static_cast<std::size_t>(idx)];
  return nullptr;
}

std::string_view LastSessionZeroRubber(const irsdk::SessionInfo& info) {
  std::string_view rubber;
  for (const irsdk::Session& session : info.SessionInfo.Sessions) {
    if (session.SessionNum == 0) rubber = session.SessionTrackRubberState;
  }
  return rubber;
}

// The file's start date, when it has one the clock can hold.
std::optional<base::WallTime> StartDate(std::uint64_t seconds) {
  constexpr auto kLatest = std::chrono::duration_cast<std::chrono::seconds>(base::WallTime::duration::max()).count();
  if (seconds == 0 || seconds > static_cast<std::uint64_t>(kLatest)) return std::nullopt;
  return base::WallTime(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

Result<base::File> OpenUnlessBusy(const std::filesystem::path& path) {
  auto file = base::File::OpenRead(path);
  if (!file) {
    if (Is(file.error(), base::kNotFound)) return Fail(std::move(file.error()));
    return Fail(Error(file.error().message()).WithCause(kFileBusy));
  }
  auto free = file->TryLock(base::File::Lock::kShared);
  if (!free) return Fail(Error(free.error().message()).WithCause(kFileBusy));
  if (!*free) return Fail(Error(path.string() + ": being written by the sim").WithCause(kFileBusy));
  return std::move(*file);
}

// Why a telemetry file gave no stint, in words that tell the user what to do.
Error NothingRecorded(const ibtTelemetry::IbtTelemetry& ibt, std::int64_t size, std::int64_t records,
                      const std::optional<Error>& unread) {
  constexpr std::string_view kNoLaps = "it holds no laps to add";
  if (unread) return Errorf("{}: its records can't be read ({})", kNoLaps, unread->message());
  if (records > 0) return Errorf("{}: none of its {} records has a session time", kNoLaps, records);
  const std::int64_t start = ibt.VarBuffers.front().BufOffset;
  if (start >= size) {
    return Errorf(
        "{}: the file ends where its first record should begin, so it was cut short (copy it again from "
        "iRacing's telemetry folder)",
        kNoLaps);
  }
  return Errorf(
      "{}: its header gives each record {} bytes, more than the {} bytes that follow it, so the file is "
      "damaged (pick another file of the session)",
      kNoLaps, ibt.Header.BufLen, size - start);
}

// What a held stint shares with the file's beyond sim, source, car and
// track: a subsession's stints always carry its key, others the key of the
// run that converted them; a file without a start date was dated by the
// clock of the run that converted it.
struct HeldMatch {
  bool Key = false;
  bool Date = false;
};

// The stints of the store that a file with these details may have given.
std::vector<recording::StintInfo> HeldLike(recording::Store& store, const recording::StintInfo& info, HeldMatch match) {
  std::vector<recording::StintInfo> held = store.AllStints();
  std::erase_if(held, [&](const recording::StintInfo& s) {
    return s.Sim != info.Sim || s.Source != info.Source || s.CarID != info.CarID || s.TrackID != info.TrackID ||
           (match.Date && s.RecordedAt != info.RecordedAt) || (match.Key && s.SessionKey != info.SessionKey);
  });
  return held;
}

// One file's stints, written one after the other; a session whose stint the
// store holds already is skipped.
class Conversion {
 public:
  Conversion(recording::Store& store, recording::StintInfo info, std::vector<recording::AttachedFile> files,
             HeldMatch match)
      : store_(store), info_(std::move(info)), files_(std::move(files)), held_(HeldLike(store_, info_, match)) {}

  ~Conversion() {
    if (writer_) writer_->Discard();
  }

  // The lap channels' values that follow the catalogue's in each sample.
  static constexpr std::size_t kLapValues = 3;

  // Appends one sample of session `num`, beginning a stint when none is open
  // and closing the open one when the number changed. `values` holds the
  // catalogue's channels and room for the lap channels', filled here.
  Result<void> Sample(double num, double t, std::span<double> values, double distance, double location,
                      double incidents) {
    if (writer_ && static_cast<std::int64_t>(num) != stint_num_) {
      if (auto closed = Close(); !closed) return closed;
    }
    if (skipping_ && static_cast<std::int64_t>(num) == stint_num_) return {};
    skipping_ = false;
    if (!writer_) {
      recording::StintInfo info = info_;
      info.SessionNum = static_cast<std::int64_t>(num);
      stint_num_ = info.SessionNum;
      if (Held(info.SessionNum, t)) {
        skipping_ = true;
        ++skipped_;
        return {};
      }
      auto begun = store_.BeginStint(std::move(info));
      if (!begun) return Fail(std::move(begun.error()));
      writer_ = std::move(*begun);
      states_ = CarStates(true);
      lap_ = 1;
      last_time_ = -std::numeric_limits<double>::infinity();
    }
    if (!(t > last_time_)) return {};
    CarStep step = states_.Next(t, distance, location, incidents);
    if ((step.Bits & kCarLapSplit) != 0) ++lap_;
    std::span<double> lap = values.last(kLapValues);
    lap[0] = static_cast<double>(lap_);
    lap[1] = static_cast<double>(step.Bits);
    lap[2] = step.LapTime;
    if (auto appended = writer_->Append(t, values); !appended) {
      writer_->Discard();
      writer_.reset();
      return appended;
    }
    last_time_ = t;
    return {};
  }

  // Attaches the files to the open stint and closes it.
  Result<void> Close() {
    if (!writer_) return {};
    for (const recording::AttachedFile& file : files_) writer_->Attach(file);
    auto closed = writer_->Close();
    writer_.reset();
    if (closed) ++stints_;
    return closed;
  }

  // How many stints were recorded, and how many were held already.
  int Stints() const { return stints_; }
  int Skipped() const { return skipped_; }

 private:
  bool Held(std::int64_t num, double first_time) const {
    return std::ranges::any_of(
        held_, [&](const recording::StintInfo& s) { return s.SessionNum == num && s.Start == first_time; });
  }

  recording::Store& store_;
  const recording::StintInfo info_;
  const std::vector<recording::AttachedFile> files_;
  const std::vector<recording::StintInfo> held_;
  std::unique_ptr<recording::StintWriter> writer_;
  std::int64_t stint_num_ = 0;
  bool skipping_ = false;
  int stints_ = 0;
  int skipped_ = 0;
  CarStates states_{true};
  std::int64_t lap_ = 1;
  double last_time_ = 0;
};

}  // namespace

IbtConverter::IbtConverter(std::shared_ptr<recording::Store> store, std::filesystem::path documents,
                           std::shared_ptr<base::Logger> logger, base::Clock& clock)
    : store_(std::move(store)), documents_(std::move(documents)), logger_(std::move(logger)), clock_(clock) {}

Result<void> IbtConverter::Convert(const std::filesystem::path& path, const std::string& session_key) const {
  auto opened = OpenUnlessBusy(path);
  if (!opened) return Fail(std::move(opened.error()));
  ibtTelemetry::IbtFile reader = ibtTelemetry::IbtFile::FromFile(std::move(*opened));
  auto read = ibtTelemetry::ReadIbtFile(reader);
  if (!read) return Fail(Wrap(std::move(read.error()), "reading it"));
  const ibtTelemetry::IbtTelemetry& ibt = *read;
  if (ibt.VarBuffers.empty() || ibt.Header.BufLen <= 0 || !ibt.SessionInfo) {
    return Fail("no samples or session info");
  }
  const irsdk::SessionInfo& session = *ibt.SessionInfo;

  const auto session_time = FileVar(ibt, "SessionTime");
  if (!session_time) return Fail("no SessionTime");
  const auto session_num = FileVar(ibt, "SessionNum");
  const auto lap_dist = FileVar(ibt, "LapDistPct");
  const auto surface = FileVar(ibt, "PlayerTrackSurface");
  const auto incidents = FileVar(ibt, "PlayerIncidents");

  recording::StintInfo info;
  info.Sim = "iracing";
  info.Source = "ibt";
  std::vector<FileChannel> channels;
  for (const ChannelVar& row : ChannelVars()) {
    if (!row.Files) continue;
    if (auto var = FileVar(ibt, row.Var)) {
      channels.push_back({*var, row.Transform});
      info.Channels.push_back({std::string(row.Channel.Name()), row.Channel.Type()});
    }
  }
  for (channels::ID id : {channels::kLap, channels::kCarState, channels::kLapTime}) {
    info.Channels.push_back({std::string(id.Name()), id.Type()});
  }
  const std::optional<base::WallTime> start_date = StartDate(ibt.DiskSubHeader.SessionStartDate);
  const base::WallTime recorded_at = start_date.value_or(clock_.WallNow());
  info.RecordedAt = recorded_at;
  info.SessionKey = session_key;
  if (session.WeekendInfo.SubSessionID != 0) info.SessionKey = std::to_string(session.WeekendInfo.SubSessionID);
  if (info.SessionKey.empty()) info.SessionKey = "local-" + UtcStamp(recorded_at);
  const irsdk::Driver* player = FilePlayer(session);
  if (player != nullptr) {
    info.CarID = player->CarID;
    info.CarName = player->CarScreenName;
  }
  info.TrackID = session.WeekendInfo.TrackID;
  info.TrackName = session.WeekendInfo.TrackDisplayName;
  const irsdk::SetupOptions& options = session.WeekendInfo.WeekendOptions.SetupOptions;
  info.SimDate = SimDate(options);
  info.SessionWeather =
      SessionWeather(session.WeekendInfo.WeekendSetup.TrackCleanup, session.WeekendInfo.WeekendSetup.TrackDynamicTrack,
                     LastSessionZeroRubber(session), logger_.get(), options);
  if (auto constants = CarConstants(session.DriverInfo)) info.Constants.insert(constants->begin(), constants->end());

  const HeldMatch match{.Key = session.WeekendInfo.SubSessionID != 0, .Date = start_date.has_value()};
  Conversion conversion(*store_, std::move(info), AttachedFiles(session, player, documents_, recorded_at, *logger_),
                        match);

  auto size = reader.Size();
  if (!size) return Fail(std::move(size.error()));
  const std::int64_t records = ibtTelemetry::RecordCount(ibt, *size);
  const auto len = static_cast<std::size_t>(ibt.Header.BufLen);
  // Sized from the records the file really holds, never from header counts alone.
  const auto batch_records = static_cast<std::size_t>(std::min(kBatchRecords, records));
  std::vector<std::uint8_t> batch;
  batch.reserve(batch_records * len);
  // Decoded a column at a time: each variable's type and place are looked at
  // once per slice of records, not once per value; a slice is small enough
  // that the cache still holds its columns as each sample gathers its values.
  Columns columns(channels.size() + 5, std::min(kSliceRecords, batch_records));
  std::vector<double> values(channels.size() + Conversion::kLapValues);
  auto sample = [&](std::span<const std::uint8_t> slice, std::size_t count) -> Result<void> {
    columns.Decode(slice, len, count, 0, session_time);
    columns.Decode(slice, len, count, 1, session_num);
    columns.Decode(slice, len, count, 2, lap_dist);
    columns.Decode(slice, len, count, 3, surface);
    columns.Decode(slice, len, count, 4, incidents);
    for (std::size_t c = 0; c < channels.size(); ++c) {
      std::span<double> column = columns.Decode(slice, len, count, c + 5, channels[c].Var);
      if (channels[c].Transform == Transform::kNone) continue;
      for (double& v : column) v = Apply(channels[c].Transform, v);
    }
    for (std::size_t i = 0; i < count; ++i) {
      const double t = columns.At(0, i);
      if (std::isnan(t)) continue;
      double num = columns.At(1, i);
      if (std::isnan(num)) num = 0;
      for (std::size_t c = 0; c < channels.size(); ++c) values[c] = columns.At(c + 5, i);
      if (auto sampled =
              conversion.Sample(num, t, values, WrapLapDistance(columns.At(2, i)), columns.At(3, i), columns.At(4, i));
          !sampled) {
        return sampled;
      }
    }
    return {};
  };
  std::optional<Error> unread;
  for (std::int64_t first = 0; first < records; first += kBatchRecords) {
    const auto count = static_cast<std::size_t>(std::min(kBatchRecords, records - first));
    if (auto got = ibtTelemetry::ReadRecords(reader, ibt, first, static_cast<std::int64_t>(count), batch); !got) {
      logger_->Warn("Could not read all of iRacing's telemetry file",
                    {{"file", path.string()}, {"error", got.error().message()}});
      unread = std::move(got.error());
      break;
    }
    for (std::size_t at = 0; at < count; at += kSliceRecords) {
      const std::size_t n = std::min(kSliceRecords, count - at);
      if (auto sampled = sample(std::span(batch).subspan(at * len, n * len), n); !sampled) return sampled;
    }
  }
  if (auto closed = conversion.Close(); !closed) return closed;
  if (conversion.Stints() == 0 && conversion.Skipped() > 0) return Fail(Error(games::kAlreadyImported));
  if (conversion.Stints() == 0) return Fail(NothingRecorded(ibt, *size, records, unread));
  return {};
}

}  // namespace kivo::iracing
