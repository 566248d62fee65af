/*
 * Writes a file entry and the fixed-size head of a lap record as big-endian bytes, and reads the
 * head back. AppendHeader puts the fields out one by one and ReadHeader takes them through a
 * cursor in the same order. Nothing in the bytes marks where a field starts, so the order and the
 * width of each field are the format, and both functions must change together. Lengths are checked
 * before the first byte is written or read.
 */
#include "pkg/kivotelemetry/lap.h"

#include <limits>
#include <type_traits>

#include "pkg/base/bytes.h"
#include "pkg/kivotelemetry/endian.h"

namespace kivo::kivotelemetry {
namespace {

constexpr auto kBig = std::endian::big;

// The width written is that of the argument's type, so changing a member's type in Header changes
// the record. Enums go out as their underlying integer.
template <class T>
void Put(base::ByteWriter& w, T value) {
  if constexpr (std::is_enum_v<T>) {
    w.Put(static_cast<std::underlying_type_t<T>>(value), kBig);
  } else {
    w.Put(value, kBig);
  }
}

// Reads big-endian fields one after the other from a range already checked to be long enough.
class Fields {
 public:
  explicit Fields(const std::uint8_t* p) : p_(p) {}
  // Each call moves the cursor, so calls belong in separate statements; as arguments of one
  // function call their order would be unspecified.
  template <class T>
  T Next() {
    T value = detail::Load<T>(p_, kBig);
    p_ += sizeof(T);
    return value;
  }
  template <class E>
  E NextEnum() {
    // The number is cast as it is, so users of the result must expect values that no enumerator
    // names.
    return static_cast<E>(Next<std::underlying_type_t<E>>());
  }

 private:
  const std::uint8_t* p_;
};

}  // namespace

// The argument is ignored: the layout is the same whatever is passed.
Result<Bytes> FileDataV2::GetBytes(std::uint16_t) const {
  constexpr std::size_t kTextMax = std::numeric_limits<std::uint16_t>::max();
  constexpr std::uint64_t kDataMax = std::numeric_limits<std::uint32_t>::max();
  // The limits are what the length fields can hold. Without these checks the casts below would
  // wrap, and a name of 65536 bytes would be written with length 0.
  if (Name.size() > kTextMax) return Fail(Errorf("file name is {} bytes, over 65535", Name.size()));
  if (DisplayName.size() > kTextMax) {
    return Fail(Errorf("file display name is {} bytes, over 65535", DisplayName.size()));
  }
  if (SetupData.size() > kTextMax) return Fail(Errorf("setup data is {} bytes, over 65535", SetupData.size()));
  if (Data.size() > kDataMax) return Fail(Errorf("file data is {} bytes, over 4294967295", Data.size()));
  Bytes out;
  // 14 is the fixed part: five 16-bit fields and one 32-bit field, 5 * 2 + 4.
  out.reserve(14 + Name.size() + DisplayName.size() + SetupData.size() + Data.size());
  base::ByteWriter w(out);
  w.U16BE(static_cast<std::uint16_t>(Name.size()));
  w.U16BE(static_cast<std::uint16_t>(DisplayName.size()));
  w.U16BE(static_cast<std::uint16_t>(SetupData.size()));
  w.U32BE(static_cast<std::uint32_t>(Data.size()));
  w.U16BE(FileType);
  w.U16BE(FileCompression);
  // The four parts follow without separators; a reader splits them by the lengths above, so they
  // must keep that order.
  w.Bytes(Name);
  w.Bytes(DisplayName);
  w.Bytes(SetupData);
  w.Bytes(Data);
  return out;
}

void AppendHeader(Bytes& out, const Header& h) {
  base::ByteWriter w(out);
  Put(w, h.Version);
  Put(w, h.SimId);
  Put(w, h.CarId);
  Put(w, h.TrackId);
  Put(w, h.StartTime);
  Put(w, h.LapTime);
  Put(w, h.FuelAtStart);
  Put(w, h.FuelAtEnd);
  Put(w, h.LapFlags);
  Put(w, h.InSimDate);
  Put(w, h.RealDate);
  Put(w, h.TelemetryCompression);
  const LapWeather& lw = h.LapWeather;
  Put(w, lw.Skies);
  // The list order is the byte order and has to match the list of pointers in ReadHeader.
  for (float v : {lw.TrackTemp, lw.AirTemp, lw.AirPressure, lw.WindVel, lw.WindDir, lw.RelativeHumidity, lw.FogLevel}) {
    Put(w, v);
  }
  const channels::SessionWeather& sw = h.SessionWeather;
  Put(w, sw.WeatherType);
  Put(w, sw.DynamicTrack);
  Put(w, sw.TrackCleanup);
  Put(w, sw.Skies);
  for (float v : {sw.AirTemp, sw.WindVel, sw.WindDir, sw.RelativeHumidity, sw.FogLevel}) Put(w, v);
  Put(w, sw.Rubber);
  // Lengths and counts are written as given, so the caller must have set them to fit what follows
  // the head.
  Put(w, h.SessionIdLen);
  Put(w, h.StintNameLen);
  Put(w, h.NumFiles);
  Put(w, h.ContentLen);
}

Result<Header> ReadHeader(std::span<const std::uint8_t> bytes) {
  // The one length check for all the reads below, since the cursor has none. Extra bytes are
  // ignored, so a whole record may be passed.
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
  // The fields before this take 57 bytes and LapWeather the next 32, one 32-bit integer and seven
  // floats.
  LapWeather& lw = h.LapWeather;
  lw.Skies = f.Next<std::int32_t>();
  for (float* v :
       {&lw.TrackTemp, &lw.AirTemp, &lw.AirPressure, &lw.WindVel, &lw.WindDir, &lw.RelativeHumidity, &lw.FogLevel}) {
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
