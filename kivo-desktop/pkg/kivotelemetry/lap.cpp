#include "pkg/kivotelemetry/lap.h"

#include <limits>
#include <type_traits>

#include "pkg/kivotelemetry/endian.h"

namespace kivo::kivotelemetry {
namespace {

constexpr auto kBig = std::endian::big;

template <class T>
void Append(Bytes& out, T value) {
  std::size_t at = out.size();
  out.resize(at + sizeof(T));
  detail::Store(out.data() + at, value, kBig);
}

template <class E>
void AppendEnum(Bytes& out, E value) {
  Append(out, static_cast<std::underlying_type_t<E>>(value));
}

// Reads big-endian fields one after the other from a range already checked to be long enough.
class Fields {
 public:
  explicit Fields(const std::uint8_t* p) : p_(p) {}
  template <class T>
  T Next() {
    T value = detail::Load<T>(p_, kBig);
    p_ += sizeof(T);
    return value;
  }
  template <class E>
  E NextEnum() {
    return static_cast<E>(Next<std::underlying_type_t<E>>());
  }

 private:
  const std::uint8_t* p_;
};

}  // namespace

Result<Bytes> FileDataV2::GetBytes(std::uint16_t) const {
  constexpr std::size_t kTextMax = std::numeric_limits<std::uint16_t>::max();
  constexpr std::uint64_t kDataMax = std::numeric_limits<std::uint32_t>::max();
  if (Name.size() > kTextMax) return Fail(Errorf("file name is {} bytes, over 65535", Name.size()));
  if (DisplayName.size() > kTextMax) {
    return Fail(Errorf("file display name is {} bytes, over 65535", DisplayName.size()));
  }
  if (SetupData.size() > kTextMax) return Fail(Errorf("setup data is {} bytes, over 65535", SetupData.size()));
  if (Data.size() > kDataMax) return Fail(Errorf("file data is {} bytes, over 4294967295", Data.size()));
  Bytes out;
  out.reserve(14 + Name.size() + DisplayName.size() + SetupData.size() + Data.size());
  Append(out, static_cast<std::uint16_t>(Name.size()));
  Append(out, static_cast<std::uint16_t>(DisplayName.size()));
  Append(out, static_cast<std::uint16_t>(SetupData.size()));
  Append(out, static_cast<std::uint32_t>(Data.size()));
  Append(out, FileType);
  Append(out, FileCompression);
  out.insert(out.end(), Name.begin(), Name.end());
  out.insert(out.end(), DisplayName.begin(), DisplayName.end());
  out.insert(out.end(), SetupData.begin(), SetupData.end());
  out.insert(out.end(), Data.begin(), Data.end());
  return out;
}

void AppendHeader(Bytes& out, const Header& h) {
  Append(out, h.Version);
  Append(out, h.SimId);
  Append(out, h.CarId);
  Append(out, h.TrackId);
  Append(out, h.StartTime);
  Append(out, h.LapTime);
  Append(out, h.FuelAtStart);
  Append(out, h.FuelAtEnd);
  Append(out, h.LapFlags);
  Append(out, h.InSimDate);
  Append(out, h.RealDate);
  Append(out, h.TelemetryCompression);
  const LapWeather& lw = h.LapWeather;
  Append(out, lw.Skies);
  for (float v : {lw.TrackTemp, lw.AirTemp, lw.AirPressure, lw.WindVel, lw.WindDir, lw.RelativeHumidity, lw.FogLevel}) {
    Append(out, v);
  }
  const channels::SessionWeather& sw = h.SessionWeather;
  AppendEnum(out, sw.WeatherType);
  AppendEnum(out, sw.DynamicTrack);
  AppendEnum(out, sw.TrackCleanup);
  AppendEnum(out, sw.Skies);
  for (float v : {sw.AirTemp, sw.WindVel, sw.WindDir, sw.RelativeHumidity, sw.FogLevel}) Append(out, v);
  AppendEnum(out, sw.Rubber);
  Append(out, h.SessionIdLen);
  Append(out, h.StintNameLen);
  Append(out, h.NumFiles);
  Append(out, h.ContentLen);
}

Result<Header> ReadHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return Fail(Errorf("lap record head needs 133 bytes, got {}", bytes.size()));
  Fields f(bytes.data());
  Header h;
  h.Version = f.Next<std::uint16_t>();
  h.SimId = f.Next<std::uint16_t>();
  h.CarId = f.Next<std::uint16_t>();
  h.TrackId = f.Next<std::uint16_t>();
  h.StartTime = f.Next<double>();
  h.LapTime = f.Next<double>();
  h.FuelAtStart = f.Next<float>();
  h.FuelAtEnd = f.Next<float>();
  h.LapFlags = f.Next<std::int64_t>();
  h.InSimDate = f.Next<std::int64_t>();
  h.RealDate = f.Next<std::int64_t>();
  h.TelemetryCompression = f.Next<std::uint8_t>();
  LapWeather& lw = h.LapWeather;
  lw.Skies = f.Next<std::int32_t>();
  for (float* v : {&lw.TrackTemp, &lw.AirTemp, &lw.AirPressure, &lw.WindVel, &lw.WindDir, &lw.RelativeHumidity,
                   &lw.FogLevel}) {
    *v = f.Next<float>();
  }
  channels::SessionWeather& sw = h.SessionWeather;
  sw.WeatherType = f.NextEnum<channels::WeatherType>();
  sw.DynamicTrack = f.NextEnum<channels::OffOn>();
  sw.TrackCleanup = f.NextEnum<channels::OffOn>();
  sw.Skies = f.NextEnum<channels::SessionSkies>();
  for (float* v : {&sw.AirTemp, &sw.WindVel, &sw.WindDir, &sw.RelativeHumidity, &sw.FogLevel}) *v = f.Next<float>();
  sw.Rubber = f.NextEnum<channels::Rubber>();
  h.SessionIdLen = f.Next<std::uint16_t>();
  h.StintNameLen = f.Next<std::uint16_t>();
  h.NumFiles = f.Next<std::uint16_t>();
  h.ContentLen = f.Next<std::uint32_t>();
  return h;
}

}  // namespace kivo::kivotelemetry
