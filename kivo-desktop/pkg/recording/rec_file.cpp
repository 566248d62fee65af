/*
 * Encodes and decodes the binary recording file: magic and header length, header, "BLK1" sample
 * blocks, then attached files. The encode functions only build byte vectors, and their field order
 * has to match that of the readers. encodeFileStart leaves a zeroed patch area for the bytes of
 * encodePatch, and readHeader refuses a file whose area is still zero as unfinished. readStintInfo
 * stops after the header, while openRecordingFile returns a recordingFile that keeps the file
 * open. Its index() must succeed before readBlock, which looks blocks up in the list index()
 * builds; files() needs only the header's values.
 */
#include "pkg/recording/rec_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/recording/block.h"

namespace kivo::recording {

namespace {

constexpr std::size_t kWeatherSize = 34;
constexpr std::size_t kOldWeatherSize = 30;
// The largest number a 16-bit length or count field can hold.
constexpr std::size_t kMaxCount = 65535;

// Cutting comes first so that the size fits its 16-bit field. A text of 65,536 bytes would
// otherwise store length 0, and the reader would take its bytes for the next fields.
void putText(base::ByteWriter& w, std::string_view text) {
  text = cutText(text);
  w.U16LE(static_cast<std::uint16_t>(text.size()));
  w.Bytes(text);
}

// Writes 34 bytes: 4 + 1 + 1 + 4, five floats of 4, and 4. getWeather reads them in the same
// order, so a change to one needs the same change in the other.
void putWeather(base::ByteWriter& w, const channels::SessionWeather& weather) {
  w.I32LE(static_cast<std::int32_t>(weather.WeatherType));
  w.U8(static_cast<std::uint8_t>(weather.DynamicTrack));
  w.U8(static_cast<std::uint8_t>(weather.TrackCleanup));
  w.I32LE(static_cast<std::int32_t>(weather.Skies));
  w.F32LE(weather.AirTemp);
  w.F32LE(weather.WindVel);
  w.F32LE(weather.WindDir);
  w.F32LE(weather.RelativeHumidity);
  w.F32LE(weather.FogLevel);
  w.I32LE(static_cast<std::int32_t>(weather.Rubber));
}

// 0 stands for no time, and readHeader reads it back that way, so a time within the first second
// of 1970 is lost. Rounding down puts half a second before 1970 at -1 rather than at 0.
std::int64_t unixSeconds(const std::optional<base::WallTime>& t) {
  if (!t) return 0;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

// Wall time holds nanoseconds, about 292 years either side of 1970; a
// damaged header's seconds beyond that are clamped rather than overflowed.
base::WallTime fromUnixSeconds(std::int64_t seconds) {
  // With nanoseconds in 64 bits the limit is 9,223,372,036 - 1 seconds. It is applied on both
  // sides of zero, so the conversion back to nanoseconds can't overflow.
  constexpr std::int64_t limit =
      std::chrono::duration_cast<std::chrono::seconds>(base::WallTime::duration::max()).count() - 1;
  return base::WallTime(std::chrono::seconds(std::clamp(seconds, -limit, limit)));
}

// Walks the header bytes; the first read past the end sets the error and
// every later read yields zeros.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : r_(data) {}

  // Because a failure sticks, readHeader can read a long run of fields and test failed() once, as
  // long as it doesn't act on a value before that test.
  template <class T>
  T get() {
    if (failed_) return T{};
    auto value = r_.Read<T>(std::endian::little);
    failed_ = !value;
    return value ? *value : T{};
  }
  std::uint8_t u8() {
    auto bytes = take(1);
    return bytes.empty() ? 0 : bytes[0];
  }
  // After a failed length read the length is 0 and take returns nothing, so the result is an empty
  // string.
  std::string text() {
    auto bytes = take(get<std::uint16_t>());
    return std::string(bytes.begin(), bytes.end());
  }
  // Skipping past the end fails the cursor just as a read does.
  void skip(std::size_t n) { take(n); }
  bool failed() const { return failed_; }

 private:
  std::span<const std::uint8_t> take(std::size_t n) {
    if (failed_) return {};
    auto bytes = r_.Bytes(n);
    failed_ = !bytes;
    return bytes ? *bytes : std::span<const std::uint8_t>{};
  }

  base::ByteReader r_;
  bool failed_ = false;
};

channels::SessionWeather getWeather(Cursor& c) {
  channels::SessionWeather w = channels::UnknownSessionWeather();
  w.WeatherType = static_cast<decltype(w.WeatherType)>(c.get<std::int32_t>());
  w.DynamicTrack = static_cast<decltype(w.DynamicTrack)>(c.u8());
  w.TrackCleanup = static_cast<decltype(w.TrackCleanup)>(c.u8());
  w.Skies = static_cast<decltype(w.Skies)>(c.get<std::int32_t>());
  w.AirTemp = c.get<float>();
  w.WindVel = c.get<float>();
  w.WindDir = c.get<float>();
  w.RelativeHumidity = c.get<float>();
  w.FogLevel = c.get<float>();
  w.Rubber = static_cast<decltype(w.Rubber)>(c.get<std::int32_t>());
  return w;
}

// Code 0, which a failed read also yields, is no type. Both encodeFileStart and readHeader refuse
// what this refuses, so a new type code has to be admitted here first.
bool knownType(std::uint8_t code) { return code >= 1 && code <= 5; }

Error headerError(const std::string& path, std::string_view what, Error cause) {
  return Error(fmt::format("{}: {}: {}", path, what, cause.message())).WithCause(std::move(cause));
}

}  // namespace

// The result is a view into the argument, not a copy. If a two-byte character fills bytes 65,534
// and 65,535, the limit falls on its second byte, so n steps back once and 65,534 bytes remain. At
// most three steps are taken, the most continuation bytes a UTF-8 character has, so malformed text
// loses no more than that.
std::string_view cutText(std::string_view text) {
  if (text.size() <= kMaxCount) return text;
  std::size_t n = kMaxCount;
  // Back up over continuation bytes (10xxxxxx) to the start of the
  // character that the limit would split.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++i) --n;
  return text.substr(0, n);
}

// The header is built in a buffer of its own because its length goes into the file ahead of it.
Result<std::vector<std::uint8_t>> encodeFileStart(const StintInfo& info) {
  if (info.Channels.size() > kMaxCount) return Fail("recording: too many channels");
  std::vector<std::uint8_t> h;
  base::ByteWriter w(h);
  w.U16LE(kVersion);
  // Room for start, end, file count and the offset of the attached files: 8 + 8 + 4 + 8 bytes.
  // While the offset is 0 it lies before the samples, which is how readHeader knows an unfinished
  // file.
  h.resize(h.size() + kPatchSize);
  putText(w, info.Sim);
  putText(w, info.SessionKey);
  w.I32LE(static_cast<std::int32_t>(static_cast<std::uint32_t>(info.SessionNum)));
  w.I32LE(static_cast<std::int32_t>(static_cast<std::uint32_t>(info.CarID)));
  w.I32LE(static_cast<std::int32_t>(static_cast<std::uint32_t>(info.TrackID)));
  putText(w, info.CarName);
  putText(w, info.TrackName);
  putText(w, info.Source);
  putText(w, info.RecordedBy);
  w.U8(info.UploadAllowed ? 1 : 0);
  w.I64LE(unixSeconds(info.RecordedAt));
  w.I64LE(info.SimDate);
  putWeather(w, info.SessionWeather);
  w.U16LE(static_cast<std::uint16_t>(info.Channels.size()));
  for (const ChannelInfo& c : info.Channels) {
    // One unknown type code would make readHeader refuse the whole file, so it is stopped before
    // anything is written.
    if (!knownType(typeCode(c.Type))) return Fail(Errorf("recording: channel {} has no type", base::Quote(c.Name)));
    putText(w, c.Name);
    w.U8(typeCode(c.Type));
  }
  if (info.Constants.size() > kMaxCount) return Fail("recording: too many constants");
  // std::map orders its keys by bytes, as the file wants.
  w.U16LE(static_cast<std::uint16_t>(info.Constants.size()));
  for (const auto& [name, value] : info.Constants) {
    putText(w, name);
    w.F64LE(value);
  }
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  base::ByteWriter o(out);
  o.U32LE(static_cast<std::uint32_t>(h.size()));
  o.Bytes(h);
  return out;
}

// The fields stand in the order readHeader takes them after the version, and must fill exactly
// kPatchSize bytes, since the sim name follows directly.
std::vector<std::uint8_t> encodePatch(double start, double end, std::uint32_t files, std::int64_t filesAt) {
  std::vector<std::uint8_t> out;
  out.reserve(kPatchSize);
  base::ByteWriter w(out);
  w.F64LE(start);
  w.F64LE(end);
  w.U32LE(files);
  w.I64LE(filesAt);
  return out;
}

// files() applies the same size limit when reading, so raising it on one side only would give
// files that can be written but not read back.
Result<std::vector<std::uint8_t>> encodeFile(const AttachedFile& file) {
  if (file.SetupData.size() > kMaxAttachedBytes || file.Data.size() > kMaxAttachedBytes) {
    return Fail(Errorf("recording: attached file {} is too big", base::Quote(file.Name)));
  }
  std::vector<std::uint8_t> out;
  base::ByteWriter w(out);
  w.U16LE(file.Type);
  w.U16LE(file.Compression);
  putText(w, file.Name);
  putText(w, file.DisplayName);
  w.U32LE(static_cast<std::uint32_t>(file.SetupData.size()));
  w.Bytes(file.SetupData);
  w.U32LE(static_cast<std::uint32_t>(file.Data.size()));
  w.Bytes(file.Data);
  return out;
}

// The ID comes from the caller, and errors name the path. A file is accepted only if its whole
// header can be read and its patch area has been filled in.
Result<Header> readHeader(const base::File& f, const std::string& path, const std::string& id) {
  std::uint8_t head[12];
  auto n = f.ReadAt(0, head);
  if (!n) return Fail(headerError(path, "no header", n.error()));
  // An empty file reports EOF, one of 1 to 11 bytes an unexpected EOF.
  if (*n < sizeof(head)) return Fail(headerError(path, "no header", *n == 0 ? base::kEOF : base::kUnexpectedEOF));
  if (std::memcmp(head, kMagic.data(), kMagic.size()) != 0) return Fail(Errorf("{} is not a recording", path));
  base::ByteReader headReader(std::span<const std::uint8_t>(head + 8, 4));
  const std::uint32_t headerLen = headReader.U32LE().value_or(0);
  // Checked before the allocation below, since a damaged length field could ask for almost 4 GiB.
  if (headerLen > kMaxHeaderLen) return Fail(Errorf("{}: header too long", path));

  std::vector<std::uint8_t> bytes(headerLen);
  n = f.ReadAt(sizeof(head), bytes);
  if (!n) return Fail(headerError(path, "short header", n.error()));
  if (*n < bytes.size()) return Fail(headerError(path, "short header", *n == 0 ? base::kEOF : base::kUnexpectedEOF));

  Cursor c(bytes);
  // A header too short to hold a version counts as version 0 and gets the version error.
  std::uint16_t version = bytes.size() < 2 ? 0 : c.get<std::uint16_t>();
  if (version < 1 || version > kVersion) {
    return Fail(Errorf("{}: format version {}, not 1 to {}", path, version, kVersion));
  }
  Header h;
  StintInfo& info = h.info;
  info.ID = id;
  info.Start = c.get<double>();
  info.End = c.get<double>();
  info.Files = c.get<std::uint32_t>();
  std::int64_t filesAt = c.get<std::int64_t>();
  info.Sim = c.text();
  info.SessionKey = c.text();
  info.SessionNum = c.get<std::int32_t>();
  info.CarID = c.get<std::int32_t>();
  info.TrackID = c.get<std::int32_t>();
  info.CarName = c.text();
  info.TrackName = c.text();
  info.Source = c.text();
  info.RecordedBy = c.text();
  info.UploadAllowed = c.u8() != 0;
  if (std::int64_t at = c.get<std::int64_t>(); at != 0) info.RecordedAt = fromUnixSeconds(at);
  info.SimDate = c.get<std::int64_t>();
  if (version >= 3) {
    info.SessionWeather = getWeather(c);
  } else {
    // Weather from before version 3 is passed over, not decoded, but its bytes must be skipped for
    // the channel count to be read from the right place.
    c.skip(kOldWeatherSize);
  }
  std::uint16_t channelCount = c.get<std::uint16_t>();
  for (std::uint16_t i = 0; i < channelCount && !c.failed(); ++i) {
    std::string name = c.text();
    std::uint8_t code = c.u8();
    // A read past the end yields code 0. Without this break a header cut short would be reported
    // as a channel of unknown type.
    if (c.failed()) break;
    if (!knownType(code)) return Fail(Errorf("{}: channel {} of unknown type {}", path, base::Quote(name), code));
    info.Channels.push_back(ChannelInfo{std::move(name), static_cast<channels::Type>(code)});
  }
  // Version 1 headers end after the channels.
  if (version >= 2) {
    std::uint16_t constantCount = c.get<std::uint16_t>();
    for (std::uint16_t i = 0; i < constantCount && !c.failed(); ++i) {
      std::string name = c.text();
      double value = c.get<double>();
      if (!c.failed()) info.Constants[std::move(name)] = value;
    }
  }
  // This one test covers the reads above, including those whose zeros have already been stored in
  // info. Bytes left over after the last field are no error.
  if (c.failed()) return Fail(headerError(path, "bad header", base::kUnexpectedEOF));

  h.dataAt = sizeof(head) + static_cast<std::uint64_t>(headerLen);
  // A header of 200 bytes puts the samples at 212. An offset of 0 is then unfinished, while 212 is
  // a valid stint without blocks. The sign is tested first because a negative offset would turn
  // into a huge unsigned one.
  if (filesAt < 0 || static_cast<std::uint64_t>(filesAt) < h.dataAt) return Fail(Errorf("{}: unfinished", path));
  // A file cut short keeps a readable header: it is listed and can be
  // pruned, and the missing samples fail the reads that reach them.
  h.filesAt = static_cast<std::uint64_t>(filesAt);
  return h;
}

Result<StintInfo> readStintInfo(const std::filesystem::path& path, const std::string& id) {
  auto f = base::File::OpenRead(path);
  if (!f) return Fail(f.error());
  auto h = readHeader(*f, path.string(), id);
  if (!h) return Fail(h.error());
  return std::move(h->info);
}

Result<recordingFile> openRecordingFile(const std::filesystem::path& path, const std::string& id) {
  auto f = base::File::OpenRead(path);
  if (!f) return Fail(f.error());
  auto h = readHeader(*f, path.string(), id);
  if (!h) return Fail(h.error());
  auto size = f->Size();
  if (!size) return Fail(size.error());
  return recordingFile(std::move(*f), std::move(*h), *size);
}

// Members are initialised in the order the class declares them, so path_ must be declared before
// f_, or f.Path() would be asked of a file already moved from.
recordingFile::recordingFile(base::File f, Header header, std::uint64_t size)
    : path_(f.Path()),
      f_(std::move(f)),
      info_(std::move(header.info)),
      dataAt_(header.dataAt),
      filesAt_(header.filesAt),
      size_(size) {}

// Hops from block to block, reading only each block's head and last time. The list is built
// locally and stored at the end, so a failed call leaves blocks_ as it was and the next call
// starts over.
Result<void> recordingFile::index() {
  if (indexed_) return {};
  std::vector<blockInfo> blocks;
  std::uint64_t pos = dataAt_;
  while (pos < filesAt_) {
    std::uint8_t head[16];
    auto n = f_.ReadAt(pos, head);
    if (!n) return Fail(Wrap(n.error(), fmt::format("{}: block at byte {}", path_, pos)));
    if (*n < sizeof(head)) {
      Error cause = *n == 0 ? base::kEOF : base::kUnexpectedEOF;
      return Fail(Wrap(cause, fmt::format("{}: block at byte {}", path_, pos)));
    }
    if (std::memcmp(head, "BLK1", 4) != 0) return Fail(Errorf("{}: damaged at byte {}", path_, pos));
    blockInfo b;
    b.offset = pos;
    base::ByteReader br(std::span<const std::uint8_t>(head + 4, 12));
    b.count = br.U32LE().value_or(0);
    b.first = br.F64LE().value_or(0);
    // A block without samples has no last time to read, and the upper bound keeps the size
    // computed next from growing out of hand on a damaged count.
    if (b.count == 0 || b.count > kMaxBlockCount) return Fail(Errorf("{}: damaged block at byte {}", path_, pos));
    std::uint64_t end = pos + blockSize(info_.Channels, b.count);
    // The bound is the header's offset, not the size of the file. A block whose values are cut off
    // but whose times are intact is therefore still listed, and fails in readBlock.
    if (end > filesAt_) return Fail(Errorf("{}: block at byte {} runs past the samples", path_, pos));
    std::uint8_t last[8];
    // Times start 8 bytes into the block, so the last of them is at 8 + 8 * (count - 1), which is
    // 8 * count. With 64 samples that is byte 512.
    n = f_.ReadAt(pos + 8ull * b.count, last);
    if (!n) return Fail(n.error());
    if (*n < sizeof(last)) return Fail(base::kUnexpectedEOF);
    b.last = base::ByteReader(std::span<const std::uint8_t>(last)).F64LE().value_or(0);
    blocks.push_back(b);
    pos = end;
  }
  blocks_ = std::move(blocks);
  indexed_ = true;
  return {};
}

// Requires i to be a block that index() has listed. The result has one column for each entry of
// wanted, in that order.
Result<decodedBlock> recordingFile::readBlock(std::size_t i, std::span<const int> wanted) const {
  const blockInfo& b = blocks_[i];
  std::vector<std::uint8_t> bytes(blockSize(info_.Channels, b.count));
  auto n = f_.ReadAt(b.offset, bytes);
  if (!n) return Fail(n.error());
  // The index only lists blocks inside the file as it was opened; a short
  // read means the file changed since, and zeros would be invented samples.
  if (*n < bytes.size()) return Fail(Wrap(base::kUnexpectedEOF, fmt::format("{}: block at byte {}", path_, b.offset)));

  decodedBlock out;
  out.times.resize(b.count);
  for (std::uint32_t k = 0; k < b.count; ++k)
    out.times[k] = getValue(bytes.data() + 8 + 8ull * k, channels::Type::kF64);
  // Columns follow the times in channel order, so the sizes of unwanted channels count too. With
  // 64 samples the first column is at 8 + 512 = 520, and after a 4-byte type the next is at 776.
  std::vector<std::uint64_t> columnAt(info_.Channels.size());
  std::uint64_t at = 8 + 8ull * b.count;
  for (std::size_t c = 0; c < info_.Channels.size(); ++c) {
    columnAt[c] = at;
    at += valueSize(info_.Channels[c].Type) * b.count;
  }
  out.values.reserve(wanted.size());
  for (int w : wanted) {
    // The column is added before the check, so a channel this file lacks, such as -1, leaves an
    // empty column and the later ones keep their places.
    std::vector<double>& column = out.values.emplace_back();
    if (w < 0 || static_cast<std::size_t>(w) >= info_.Channels.size()) continue;
    channels::Type type = info_.Channels[static_cast<std::size_t>(w)].Type;
    std::size_t size = valueSize(type);
    column.resize(b.count);
    const std::uint8_t* p = bytes.data() + columnAt[static_cast<std::size_t>(w)];
    for (std::uint32_t k = 0; k < b.count; ++k) column[k] = getValue(p + k * size, type);
  }
  return out;
}

// On failure err is set and the files read completely before it are still returned. An err left
// over from an earlier call is cleared first.
std::vector<AttachedFile> recordingFile::files(std::optional<Error>& err) const {
  err.reset();
  std::vector<AttachedFile> out;
  if (info_.Files == 0) return out;
  BufferedReader r(f_, filesAt_);
  auto fail = [&](std::size_t index, Error cause) {
    err = Wrap(std::move(cause), fmt::format("{}: attached file {}", path_, index));
  };
  auto readText = [&](std::string& text) -> Result<void> {
    std::uint16_t len;
    if (auto ok = r.Read({reinterpret_cast<std::uint8_t*>(&len), sizeof(len)}); !ok) return ok;
    text.resize(len);
    return r.Read({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  };
  // Counts are checked against the bytes left in the file before anything
  // is allocated for them.
  auto readCount = [&](std::uint32_t& len) -> Result<void> {
    if (auto ok = r.Read({reinterpret_cast<std::uint8_t*>(&len), sizeof(len)}); !ok) return ok;
    if (len > kMaxAttachedBytes) return Fail("file too big");
    // As a read of the field would end: nothing of it there is EOF.
    if (const std::uint64_t left = r.Remaining(size_); len > left)
      return Fail(left == 0 ? base::kEOF : base::kUnexpectedEOF);
    return {};
  };
  // The count needs no limit of its own: an entry takes at least 16 bytes, so a damaged count runs
  // into the end of the file and stops the loop there.
  for (std::int64_t i = 0; i < info_.Files; ++i) {
    AttachedFile file;
    std::uint32_t len = 0;
    // Each step runs only if the one before succeeded, so ok ends up holding the first error.
    Result<void> ok = r.Read({reinterpret_cast<std::uint8_t*>(&file.Type), sizeof(file.Type)});
    if (ok) ok = r.Read({reinterpret_cast<std::uint8_t*>(&file.Compression), sizeof(file.Compression)});
    if (ok) ok = readText(file.Name);
    if (ok) ok = readText(file.DisplayName);
    if (ok) ok = readCount(len);
    if (ok) {
      // Sized only after readCount has accepted len.
      file.SetupData.resize(len);
      ok = r.Read({reinterpret_cast<std::uint8_t*>(file.SetupData.data()), len});
    }
    if (ok) ok = readCount(len);
    if (ok) {
      file.Data.resize(len);
      ok = r.Read(file.Data);
    }
    if (!ok) {
      fail(static_cast<std::size_t>(i), ok.error());
      return out;
    }
    out.push_back(std::move(file));
  }
  return out;
}

void recordingFile::close() { (void)f_.Close(); }  // read-only: nothing is lost

}  // namespace kivo::recording
