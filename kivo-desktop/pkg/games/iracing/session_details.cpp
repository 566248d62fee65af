/*
 * Turns the sim's session info into what the adapter shares: a cached parsed record, the key for a
 * session's stints, the weather and the in-sim date. A local key moves between memory and a small
 * file: Resume takes it from there or writes a new one, NewLocal drops the copy in memory and
 * Forget deletes the file. Resume does nothing while a local key is set, so a new session needs
 * NewLocal first. The weather and date functions keep no state and give unknown values or 0 for
 * texts they can't read.
 */
#include "pkg/games/iracing/session_details.h"

#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/base/file.h"
#include "pkg/base/json.h"
#include "pkg/games/iracing/channel_vars.h"
#include "pkg/games/iracing/text_fields.h"

namespace kivo::iracing {

Result<SessionInfoPtr> SessionInfoReader::Get() {
  // Read before the decode, so the text is at least as new as the counter stored with it. If the
  // sim updates in between, the next call sees a different counter and decodes once more; an old
  // record is never kept under a new counter.
  auto update = sdk_.SessionInfoUpdate();
  if (!update) return Fail(std::move(update.error()));
  std::lock_guard lock(mu_);
  if (info_ && *update == update_) return info_;
  // A fresh record each time, because earlier callers may still hold the old one. When decoding
  // fails, the cached record and counter stay as they were and the next call tries again.
  auto info = std::make_shared<irsdk::SessionInfo>();
  if (auto decoded = sdk_.UnmarshalSessionInfo(*info); !decoded) return Fail(std::move(decoded.error()));
  info_ = std::move(info);
  update_ = *update;
  return info_;
}

void SessionInfoReader::Reset() {
  std::lock_guard lock(mu_);
  // The empty pointer is what forces the next decode; the counter alone could happen to match.
  info_.reset();
  update_ = 0;
}

std::string UtcStamp(base::WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

namespace {

// A kept key's file holds a few short texts.
constexpr std::uint64_t kKeptLimit = 4096;
// Session time that goes back by more than this is a new session (as the live service counts it).
constexpr double kTimeBack = 1;

// What the kept file holds: the key, the identity of the sim's session it was made in, and the
// session time and wall time at that moment, which Resume compares with the present ones.
struct KeptKey {
  std::string Key;
  std::string Session;
  double SessionTime = 0;
  // The wall clock's seconds when the key was made.
  double MadeAt = 0;
};

double Seconds(base::WallTime time) { return std::chrono::duration<double>(time.time_since_epoch()).count(); }

// What tells one of the sim's sessions without a subsession id from another.
std::string SessionIdentity(const irsdk::SessionInfo& info, double unique_id) {
  const irsdk::Driver* player = PlayerDriver(info);
  const irsdk::WeekendInfo& weekend = info.WeekendInfo;
  // Compared only as a whole, so a change of wording makes keys already on disk stop matching. A
  // missing player gives car -1, and an id that isn't finite gives "unknown", which equals another
  // "unknown".
  return fmt::format("user {} car {} track {} {} session {} sim session {}", info.DriverInfo.DriverUserID,
                     player != nullptr ? player->CarID : -1, weekend.TrackID, weekend.TrackConfigName,
                     weekend.SessionID, std::isfinite(unique_id) ? fmt::format("{}", unique_id) : "unknown");
}

// "local-" and a UTC stamp, as Key makes them.
bool LocalKeyForm(std::string_view key) {
  constexpr std::string_view kPrefix = "local-";
  // The 15 are eight digits, a dash and six digits, as in "local-20240131-235959", where the
  // second dash is at index 14.
  if (!key.starts_with(kPrefix) || key.size() != kPrefix.size() + 15) return false;
  for (std::size_t i = kPrefix.size(); i < key.size(); ++i) {
    const bool dash = i == kPrefix.size() + 8;
    if (dash ? key[i] != '-' : (key[i] < '0' || key[i] > '9')) return false;
  }
  return true;
}

// The kept key, when the file holds one in its form.
std::optional<KeptKey> ReadKept(const std::filesystem::path& path) {
  auto file = base::File::OpenRead(path);
  if (!file) return std::nullopt;
  auto size = file->Size();
  // Checked before the buffer is allocated, so an oversized file is never read in.
  if (!size || *size > kKeptLimit) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  auto got = file->ReadAt(0, bytes);
  if (!got || *got != bytes.size()) return std::nullopt;
  auto json = base::ParseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!json || !json->is_object()) return std::nullopt;
  const auto key = json->find("key");
  const auto session = json->find("session");
  const auto time = json->find("sessionTime");
  const auto made = json->find("madeAt");
  // Each field's presence and type are checked first, because get throws on a value of another
  // type.
  if (key == json->end() || !key->is_string() || session == json->end() || !session->is_string() ||
      time == json->end() || !time->is_number() || made == json->end() || !made->is_number()) {
    return std::nullopt;
  }
  KeptKey kept{key->get<std::string>(), session->get<std::string>(), time->get<double>(), made->get<double>()};
  if (!LocalKeyForm(kept.Key) || !std::isfinite(kept.SessionTime) || !std::isfinite(kept.MadeAt)) {
    return std::nullopt;
  }
  return kept;
}

// The four names must match those ReadKept looks up, or no kept key is ever found again.
Result<void> WriteKept(const std::filesystem::path& path, const KeptKey& kept) {
  const nlohmann::ordered_json json = {
      {"key", kept.Key}, {"session", kept.Session}, {"sessionTime", kept.SessionTime}, {"madeAt", kept.MadeAt}};
  return base::WriteFileAtomic(path, base::DumpJson(json), path.filename().string() + ".tmp");
}

}  // namespace

std::string SessionKeys::Key(const irsdk::SessionInfo& info) {
  // Needs no lock: the subsession id comes from the caller's record, and any local key is left
  // untouched.
  if (info.WeekendInfo.SubSessionID != 0) return std::to_string(info.WeekendInfo.SubSessionID);
  std::lock_guard lock(mu_);
  // A key made here is not written to the file, and once it exists Resume returns early. Resume
  // has to come before the first Key call for the key to outlast the program.
  if (local_.empty()) local_ = "local-" + UtcStamp(clock_.WallNow());
  return local_;
}

void SessionKeys::NewLocal() {
  std::lock_guard lock(mu_);
  // The kept file stays; the next Resume either takes its key again or overwrites it.
  local_.clear();
}

Result<void> SessionKeys::Resume(const irsdk::SessionInfo& info, double session_time, double unique_id) {
  if (info.WeekendInfo.SubSessionID != 0 || kept_.empty()) return {};
  std::lock_guard lock(mu_);
  if (!local_.empty()) return {};
  const std::string session = SessionIdentity(info, unique_id);
  const base::WallTime now = clock_.WallNow();
  // The sim's session began session_time ago; one that began after the key
  // was made is another, even with the same ids (the sim restarted meanwhile).
  if (auto kept = maybe_kept_ ? ReadKept(kept_) : std::nullopt;
      kept && kept->Session == session && session_time >= kept->SessionTime - kTimeBack &&
      Seconds(now) - session_time < kept->MadeAt + kTimeBack) {
    // Say the key was made at wall second 5000 and session time 100. At 5300 with session time 400
    // the session began at 4900, before 5001, so the key is taken again. If the sim restarted at
    // 5200, then at 5350 its session time is 150, which passes the first test, but a start at 5200
    // is too late and a new key is made. A NaN session time fails the comparisons and also gives a
    // new key.
    local_ = kept->Key;
    return {};
  }
  local_ = "local-" + UtcStamp(now);
  // Set before the write, so Forget still looks for a file when the write reports failure. The new
  // key is in use by then either way.
  maybe_kept_ = true;
  // A time that isn't finite is stored as 0, since ReadKept accepts only finite numbers.
  return WriteKept(kept_, {local_, session, std::isfinite(session_time) ? session_time : 0, Seconds(now)});
}

void SessionKeys::Forget() {
  if (kept_.empty()) return;
  // Only the file goes; Key keeps giving the local key until NewLocal.
  std::lock_guard lock(mu_);
  if (!maybe_kept_) return;
  std::error_code ec;
  std::filesystem::remove(kept_, ec);
  // Removing a file that isn't there is no error and clears the flag; a real error leaves it set,
  // so the next call tries again.
  maybe_kept_ = static_cast<bool>(ec);
}

namespace {

// Matches the whole text, case included, and leaves `out` untouched when nothing matches, so
// callers keep the unknown value they started with.
template <class E, std::size_t N>
bool FromTable(const std::array<std::pair<std::string_view, E>, N>& table, std::string_view text, E& out) {
  for (const auto& [name, value] : table) {
    if (name == text) {
      out = value;
      return true;
    }
  }
  return false;
}

using channels::OffOn;
using channels::Rubber;
using channels::SessionSkies;
using channels::WeatherType;

constexpr std::array<std::pair<std::string_view, WeatherType>, 8> kWeatherTypes{{
    {"Static", WeatherType::kStatic},
    {"Specified / Static Sky", WeatherType::kSpecifiedStaticSky},
    {"Specified / Dynamic Sky", WeatherType::kSpecifiedDynamicSky},
    {"Generated / Static Sky", WeatherType::kGeneratedStaticSky},
    {"Generated / Dynamic Sky", WeatherType::kGeneratedDynamicSky},
    {"Realistic", WeatherType::kRealistic},
    {"Constant", WeatherType::kConstant},
    {"Dynamic", WeatherType::kDynamic},
}};

constexpr std::array<std::pair<std::string_view, SessionSkies>, 5> kSkies{{
    {"Clear", SessionSkies::kClear},
    {"Partly Cloudy", SessionSkies::kPartlyCloudy},
    {"Mostly Cloudy", SessionSkies::kMostlyCloudy},
    {"Overcast", SessionSkies::kOvercast},
    {"Dynamic", SessionSkies::kDynamic},
}};

constexpr std::array<std::pair<std::string_view, Rubber>, 9> kRubber{{
    {"clean", Rubber::kClean},
    {"slight usage", Rubber::kSlightUsage},
    {"low usage", Rubber::kLowUsage},
    {"moderately low usage", Rubber::kModeratelyLowUsage},
    {"moderate usage", Rubber::kModerateUsage},
    {"moderately high usage", Rubber::kModeratelyHighUsage},
    {"high usage", Rubber::kHighUsage},
    {"maximum usage", Rubber::kMaximumUsage},
    {"carry over", Rubber::kCarryOver},
}};

// Eighths of a turn from north, scaled by pi / 4 below: SE is 3, about 2.356 radians.
constexpr std::array<std::pair<std::string_view, int>, 8> kWindDirections{{
    {"N", 0},
    {"NE", 1},
    {"E", 2},
    {"SE", 3},
    {"S", 4},
    {"SW", 5},
    {"W", 6},
    {"NW", 7},
}};

// Logs a value the readers below don't understand. Empty values are passed over, and without a
// logger nothing is reported.
class Reporter {
 public:
  explicit Reporter(base::Logger* logger) : logger_(logger) {}
  void operator()(std::string_view field, std::string_view value) const {
    if (logger_ == nullptr || value.empty()) return;
    logger_->Warn("iRacing session weather: a value not known yet",
                  {{"field", std::string(field)}, {"value", std::string(value)}});
  }

 private:
  base::Logger* logger_;
};

// A missing value is unknown without a report; a number other than 0 or 1 is unknown and reported.
OffOn ReadOffOn(std::optional<std::int64_t> value, std::string_view field, const Reporter& report) {
  if (!value) return OffOn::kUnknown;
  if (*value == 0) return OffOn::kOff;
  if (*value == 1) return OffOn::kOn;
  report(field, std::to_string(*value));
  return OffOn::kUnknown;
}

// Takes exactly a number and the expected unit, then divides: "18 km/h" by 3.6 gives 5, and "55 %"
// by 100 gives 0.55. Another unit is not converted but reported, and the result is NaN.
float Measure(std::string_view text, std::string_view unit, double divisor, std::string_view field,
              const Reporter& report) {
  auto fields = Fields(text);
  if (fields.size() == 2 && fields[1] == unit) {
    if (auto number = Number(fields[0]); number && std::isfinite(*number)) return static_cast<float>(*number / divisor);
  }
  report(field, text);
  return std::numeric_limits<float>::quiet_NaN();
}

template <class E, std::size_t N>
void Lookup(const std::array<std::pair<std::string_view, E>, N>& table, std::string_view text, E& out,
            std::string_view field, const Reporter& report) {
  if (!FromTable(table, text, out)) report(field, text);
}

}  // namespace

channels::SessionWeather SessionWeather(std::optional<std::int64_t> track_cleanup,
                                        std::optional<std::int64_t> dynamic_track, std::string_view rubber,
                                        base::Logger* logger, const irsdk::SetupOptions& options) {
  const Reporter report(logger);
  // Starts with everything unknown, so whatever is skipped or can't be read below stays that way.
  channels::SessionWeather weather = channels::UnknownSessionWeather();
  Lookup(kWeatherTypes, options.WeatherType, weather.WeatherType, "WeatherType", report);
  weather.DynamicTrack = ReadOffOn(dynamic_track, "TrackDynamicTrack", report);
  weather.TrackCleanup = ReadOffOn(track_cleanup, "TrackCleanup", report);
  Lookup(kRubber, rubber, weather.Rubber, "SessionTrackRubberState", report);
  // Needs the weather type read above. For generated weather the sky, wind, temperature, humidity
  // and fog texts are not consulted at all.
  if (channels::Generated(weather.WeatherType)) return weather;
  Lookup(kSkies, options.Skies, weather.Skies, "Skies", report);
  if (int eighth = 0; FromTable(kWindDirections, options.WindDirection, eighth)) {
    weather.WindDir = static_cast<float>(eighth * std::numbers::pi / 4);
  } else {
    report("WindDirection", options.WindDirection);
  }
  weather.AirTemp = Measure(options.WeatherTemp, "C", 1, "WeatherTemp", report);
  weather.WindVel = Measure(options.WindSpeed, "km/h", 3.6, "WindSpeed", report);
  weather.RelativeHumidity = Measure(options.RelativeHumidity, "%", 100, "RelativeHumidity", report);
  weather.FogLevel = Measure(options.FogLevel, "%", 100, "FogLevel", report);
  return weather;
}

namespace {

// Reads `n` digits (or 1 to `n` when `flexible`) at `at`.
bool Digits(std::string_view text, std::size_t& at, std::size_t n, bool flexible, int& out) {
  // Reading stops after `n` digits, so a fifth digit in the year is left for the next Expect to
  // refuse. The position moves on even when the count is wrong; the caller must give up then.
  std::size_t start = at;
  out = 0;
  while (at < text.size() && at - start < n && text[at] >= '0' && text[at] <= '9') out = out * 10 + (text[at++] - '0');
  const std::size_t got = at - start;
  return flexible ? got >= 1 : got == n;
}

// The position moves only past characters that matched, so it never exceeds the text's length,
// where substr would throw.
bool Expect(std::string_view text, std::size_t& at, std::string_view what) {
  if (text.substr(at, what.size()) != what) return false;
  at += what.size();
  return true;
}

}  // namespace

std::int64_t SimDate(const irsdk::SetupOptions& options) {
  // Joined so that one pass checks the whole form, such as "2024-05-01 2:30 pm"; only the hour may
  // have a single digit.
  const std::string text = options.Date + " " + options.TimeOfDay;
  std::size_t at = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  if (!Digits(text, at, 4, false, year) || !Expect(text, at, "-") || !Digits(text, at, 2, false, month) ||
      !Expect(text, at, "-") || !Digits(text, at, 2, false, day) || !Expect(text, at, " ") ||
      !Digits(text, at, 2, true, hour) || !Expect(text, at, ":") || !Digits(text, at, 2, false, minute) ||
      !Expect(text, at, " ")) {
    return 0;
  }
  // The whole remainder is compared, so anything after "am" or "pm" makes the text unreadable.
  const std::string_view half = std::string_view(text).substr(at);
  if ((half != "am" && half != "pm") || hour < 1 || hour > 12 || minute > 59) return 0;
  // The remainder turns 12 into 0 first: 12 am gives 0, 12 pm gives 12 and 2 pm gives 14.
  hour = hour % 12 + (half == "pm" ? 12 : 0);
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // The digits alone would let through month 13 or 30 February.
  if (!date.ok()) return 0;
  const auto midnight = std::chrono::sys_days(date).time_since_epoch();
  // For 1970-01-02 1:05 pm this is 86400 + 46800 + 300 = 133500.
  return std::chrono::duration_cast<std::chrono::seconds>(midnight).count() + hour * 3600 + minute * 60;
}

}  // namespace kivo::iracing
