/*
 * Turns laps and session files into the byte messages that are uploaded, and checks finished lap
 * records. For a lap, the channels are laid out as version-1 telemetry, repacked and gzipped, then
 * placed after a head, two texts and the attached files. Parts are built and measured before the
 * head is written, because the head carries their lengths. The checker walks the same layout using
 * only those lengths. No state is kept between calls, and errors are passed back to the caller.
 */
#include "pkg/services/telemetryupload/upload_record.h"

#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>

#include "pkg/base/bytes.h"
#include "pkg/kivotelemetry/gzip.h"
#include "pkg/kivotelemetry/pack.h"

namespace kivo::telemetryupload {
namespace {

using kivotelemetry::ChannelWithData;
using kivotelemetry::FileDataV2;

constexpr std::size_t kU16Max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The test comes before the cast: 65535 passes, while 65536 would otherwise wrap to 0 and make the
// head lie about what follows.
Result<std::uint16_t> Length16(std::string_view what, std::size_t size) {
  if (size > kU16Max) return Fail(Errorf("{} is {} bytes, over 65535", what, size));
  return static_cast<std::uint16_t>(size);
}

// Leaves the text lengths, the file count and ContentLen unset. ParseLap fills them in once the
// parts are built.
kivotelemetry::Header HeadOf(const kivotelemetry::Lap& lap) {
  kivotelemetry::Header h;
  h.Version = kRecordVersion;
  h.SimId = lap.SimId;
  h.CarId = lap.CarId;
  h.TrackId = lap.TrackId;
  h.StartTime = lap.StartTime;
  h.LapTime = lap.LapTime;
  h.FuelAtStart = lap.FuelAtStart;
  h.FuelAtEnd = lap.FuelAtEnd;
  h.LapFlags = lap.Flags;
  h.InSimDate = lap.SimDate;
  h.RealDate = lap.RealDate;
  h.TelemetryCompression = kTelemetryCompression;
  h.LapWeather = lap.Weather;
  h.SessionWeather = lap.SessionWeather;
  return h;
}

Result<Bytes> PackedTelemetryOf(const kivotelemetry::Lap& lap, base::Logger& log) {
  auto telemetry = ParseTelemetry(lap.Telemetry, log);
  if (!telemetry) return Fail(telemetry.error());
  // No channels means no bytes at all rather than a gzip of nothing. CheckLapRecord accepts an
  // empty telemetry part for this reason.
  if (telemetry->empty()) return Bytes{};
  return PackTelemetry(*telemetry);
}

}  // namespace

// Every step that can return an error comes before the first write to `buffer`, which keeps it
// untouched on failure. Keep new checks above the reserve.
Result<void> ParseLap(Bytes& buffer, const kivotelemetry::Lap& lap, base::Logger& log) {
  kivotelemetry::Header head = HeadOf(lap);
  auto session_len = Length16("session id", lap.SessionId.size());
  if (!session_len) return Fail(session_len.error());
  auto name_len = Length16("stint name", lap.StintName.size());
  if (!name_len) return Fail(name_len.error());
  auto num_files = Length16("file list", lap.Files.size());
  // Length16 words its error in bytes, so it is replaced by one that speaks of files.
  if (!num_files) return Fail(Errorf("lap has {} files, over 65535", lap.Files.size()));
  auto files = ParseFiles(lap.Files);
  if (!files) return Fail(files.error());
  auto telemetry = PackedTelemetryOf(lap, log);
  if (!telemetry) return Fail(telemetry.error());

  // Summed in 64 bits so that the limit is tested before narrowing. The head counts itself: a
  // 3-byte session id and a 5-byte stint name with nothing else give kHeaderSize + 8.
  const std::uint64_t content_len =
      kivotelemetry::kHeaderSize + lap.SessionId.size() + lap.StintName.size() + files->size() + telemetry->size();
  if (content_len > kU32Max) return Fail(Errorf("lap record is {} bytes, over 4294967295", content_len));
  head.SessionIdLen = *session_len;
  head.StintNameLen = *name_len;
  head.NumFiles = *num_files;
  head.ContentLen = static_cast<std::uint32_t>(content_len);

  // The buffer may already hold other bytes, so its present size is added.
  buffer.reserve(buffer.size() + content_len);
  kivotelemetry::AppendHeader(buffer, head);
  base::ByteWriter w(buffer);
  w.Bytes(lap.SessionId);
  w.Bytes(lap.StintName);
  w.Bytes(*files);
  // Telemetry must stay last. No length is stored for it: a reader takes whatever remains up to
  // ContentLen.
  w.Bytes(*telemetry);
  return {};
}

Result<void> CheckLapRecord(std::span<const std::uint8_t> record) {
  auto head = kivotelemetry::ReadHeader(record);
  if (!head) return Fail(head.error());
  if (head->Version != kRecordVersion)
    return Fail(Errorf("lap record version is {}, not {}", head->Version, kRecordVersion));
  if (head->TelemetryCompression != kTelemetryCompression) {
    return Fail(
        Errorf("lap record telemetry compression is {}, not {}", head->TelemetryCompression, kTelemetryCompression));
  }
  // Has to match exactly. Extra bytes at the end would otherwise be taken for telemetry.
  if (head->ContentLen != record.size()) {
    return Fail(Errorf("lap record is {} bytes, its head says {}", record.size(), head->ContentLen));
  }
  base::ByteReader r(record);
  const auto end_of = [&](std::string_view what) { return Fail(Errorf("lap record ends inside its {}", what)); };
  // Jumps over the head and both texts in one step. The sum is widened to 64 bits first.
  if (!r.Seek(kivotelemetry::kHeaderSize + std::uint64_t{head->SessionIdLen} + head->StintNameLen)) {
    return end_of("texts");
  }
  // Each file starts with three 16-bit lengths and one 32-bit length, 10 bytes in all. With
  // lengths 3, 0, 5 and 100 the skip is 4 + 108 = 112, so the file takes 122 bytes.
  for (std::uint16_t i = 0; i < head->NumFiles; ++i) {
    auto name = r.U16BE(), display = r.U16BE(), setup = r.U16BE();
    auto data = r.U32BE();
    // After the lengths: the file type and compression, then the four fields.
    if (!name || !display || !setup || !data || !r.Skip(4 + std::uint64_t{*name} + *display + *setup + *data)) {
      return end_of(fmt::format("file {}", i + 1));
    }
  }
  const auto telemetry = record.subspan(r.Offset());
  if (!telemetry.empty() && !kivotelemetry::IsGzip(telemetry)) return Fail("lap record's telemetry is not gzip");
  return {};
}

// An empty list gives empty bytes. One file that can't be written fails the whole list, so no
// record goes out with a file missing.
Result<Bytes> ParseFiles(std::span<const FileDataV2> files) {
  Bytes out;
  for (const FileDataV2& file : files) {
    auto bytes = file.GetBytes(0);
    if (!bytes) return Fail(bytes.error());
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  return out;
}

Result<Bytes> ParseTelemetry(std::span<const ChannelWithData> channels, base::Logger& log) {
  if (channels.empty()) {
    log.Warn("Lap has no telemetry channels");
    return Bytes{};
  }
  if (channels.size() > kU16Max) return Fail(Errorf("lap has {} channels, over 65535", channels.size()));
  std::set<std::string_view> names;
  std::uint64_t content_len = 0;
  for (const ChannelWithData& c : channels) {
    // Covers the whole fixed-size name array, padding included, and not just the readable text.
    // The set holds views into `channels`, which outlives it.
    const std::string_view full_name(c.Channel.Name.data(), c.Channel.Name.size());
    if (!names.insert(full_name).second) return Fail(Errorf("Duplicate channel name '{}'", full_name));
    // Widened before multiplying so the product can't wrap. For example, 600 samples of 8 bytes
    // must come with 4800 bytes of data.
    const std::uint64_t expected = std::uint64_t{c.Channel.NData} * c.Channel.DataLen;
    if (c.Data.size() != expected) {
      return Fail(
          Errorf("Incorrect data length for {}. Expected {}, got {}.", c.Channel.NameText(), expected, c.Data.size()));
    }
    // Counts each channel's head and data but not the telemetry head, which is added separately in
    // the reserve below.
    content_len += kivotelemetry::kChannelHeaderSize + expected;
  }
  if (content_len > kU32Max) return Fail(Errorf("telemetry is {} bytes, over 4294967295", content_len));

  Bytes out;
  out.reserve(kivotelemetry::kTelemetryHeaderSize + content_len);
  kivotelemetry::AppendTelemetryHeader(out, {.Version = 1,
                                             .NumChannels = static_cast<std::uint16_t>(channels.size()),
                                             .ContentLen = static_cast<std::uint32_t>(content_len)});
  // All channel heads come first and then all data in the same order, so data is matched to its
  // channel by position and length.
  for (const ChannelWithData& c : channels) kivotelemetry::AppendChannel(out, c.Channel);
  base::ByteWriter w(out);
  for (const ChannelWithData& c : channels) w.Bytes(c.Data);
  return out;
}

Result<Bytes> PackTelemetry(std::span<const std::uint8_t> telemetry) {
  auto packed = kivotelemetry::Packed(telemetry);
  if (!packed) return Fail(packed.error());
  return kivotelemetry::Gzipped(*packed);
}

// `ids.Version` and `ids.SessionIdLen` are not read: the constant and the measured key length are
// written instead. Five 16-bit fields make up the 10 bytes of kFileUploadHeaderSize.
Result<Bytes> SessionFileUpload(const FileUploadHeader& ids, std::string_view session_key, const FileDataV2& file) {
  auto key_len = Length16("session key", session_key.size());
  if (!key_len) return Fail(key_len.error());
  auto file_bytes = file.GetBytes(0);
  if (!file_bytes) return Fail(file_bytes.error());
  Bytes out;
  out.reserve(kFileUploadHeaderSize + session_key.size() + file_bytes->size());
  base::ByteWriter w(out);
  w.U16BE(kSessionFileVersion);
  w.U16BE(ids.SimId);
  w.U16BE(ids.CarId);
  w.U16BE(ids.TrackId);
  w.U16BE(*key_len);
  w.Bytes(session_key);
  w.Bytes(*file_bytes);
  return out;
}

}  // namespace kivo::telemetryupload
