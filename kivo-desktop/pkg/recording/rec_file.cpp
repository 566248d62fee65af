#include "pkg/recording/rec_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "pkg/base/json.h"
#include "pkg/recording/block.h"

namespace kivo::recording {

namespace {

constexpr std::size_t kWeatherSize = 34;
constexpr std::size_t kOldWeatherSize = 30;
constexpr std::size_t kMaxCount = 65535;

template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  out.insert(out.end(), raw, raw + sizeof(T));
}

void putText(std::vector<std::uint8_t>& out, std::string_view text) {
  text = cutText(text);
  put(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void putWeather(std::vector<std::uint8_t>& out, const channels::SessionWeather& w) {
  put(out, static_cast<std::int32_t>(w.WeatherType));
  put(out, static_cast<std::uint8_t>(w.DynamicTrack));
  put(out, static_cast<std::uint8_t>(w.TrackCleanup));
  put(out, static_cast<std::int32_t>(w.Skies));
  put(out, w.AirTemp);
  put(out, w.WindVel);
  put(out, w.WindDir);
  put(out, w.RelativeHumidity);
  put(out, w.FogLevel);
  put(out, static_cast<std::int32_t>(w.Rubber));
}

std::int64_t unixSeconds(const std::optional<base::WallTime>& t) {
  if (!t) return 0;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

// Walks the header bytes; the first read past the end sets the error and
// every later read yields zeros.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}

  template <class T>
  T get() {
    T value{};
    if (auto bytes = take(sizeof(T)); !bytes.empty()) std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  }
  std::string text() {
    auto n = get<std::uint16_t>();
    auto bytes = take(n);
    return std::string(bytes.begin(), bytes.end());
  }
  void skip(std::size_t n) { take(n); }
  bool failed() const { return failed_; }

 private:
  std::span<const std::uint8_t> take(std::size_t n) {
    if (failed_ || n > data_.size() - pos_) {
      failed_ = true;
      return {};
    }
    auto bytes = data_.subspan(pos_, n);
    pos_ += n;
    return bytes;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

channels::SessionWeather getWeather(Cursor& c) {
  channels::SessionWeather w = channels::UnknownSessionWeather();
  w.WeatherType = static_cast<decltype(w.WeatherType)>(c.get<std::int32_t>());
  w.DynamicTrack = static_cast<decltype(w.DynamicTrack)>(c.get<std::uint8_t>());
  w.TrackCleanup = static_cast<decltype(w.TrackCleanup)>(c.get<std::uint8_t>());
  w.Skies = static_cast<decltype(w.Skies)>(c.get<std::int32_t>());
  w.AirTemp = c.get<float>();
  w.WindVel = c.get<float>();
  w.WindDir = c.get<float>();
  w.RelativeHumidity = c.get<float>();
  w.FogLevel = c.get<float>();
  w.Rubber = static_cast<decltype(w.Rubber)>(c.get<std::int32_t>());
  return w;
}

bool knownType(std::uint8_t code) { return code >= 1 && code <= 5; }

Error headerError(const std::string& path, std::string_view what, Error cause) {
  return Error(fmt::format("{}: {}: {}", path, what, cause.message())).WithCause(std::move(cause));
}

}  // namespace

std::string_view cutText(std::string_view text) {
  if (text.size() <= kMaxCount) return text;
  std::size_t n = kMaxCount;
  // Back up over continuation bytes (10xxxxxx) to the start of the
  // character that the limit would split.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++i) --n;
  return text.substr(0, n);
}

Result<std::vector<std::uint8_t>> encodeFileStart(const StintInfo& info) {
  if (info.Channels.size() > kMaxCount) return Fail("recording: too many channels");
  std::vector<std::uint8_t> h;
  put(h, kVersion);
  h.resize(h.size() + kPatchSize);
  putText(h, info.Sim);
  putText(h, info.SessionKey);
  put(h, static_cast<std::int32_t>(static_cast<std::uint32_t>(info.SessionNum)));
  put(h, static_cast<std::int32_t>(static_cast<std::uint32_t>(info.CarID)));
  put(h, static_cast<std::int32_t>(static_cast<std::uint32_t>(info.TrackID)));
  putText(h, info.CarName);
  putText(h, info.TrackName);
  putText(h, info.Source);
  putText(h, info.RecordedBy);
  put(h, static_cast<std::uint8_t>(info.UploadAllowed ? 1 : 0));
  put(h, unixSeconds(info.RecordedAt));
  put(h, info.SimDate);
  putWeather(h, info.SessionWeather);
  put(h, static_cast<std::uint16_t>(info.Channels.size()));
  for (const ChannelInfo& c : info.Channels) {
    if (!knownType(typeCode(c.Type))) return Fail(Errorf("recording: channel {} has no type", base::Quote(c.Name)));
    putText(h, c.Name);
    put(h, typeCode(c.Type));
  }
  if (info.Constants.size() > kMaxCount) return Fail("recording: too many constants");
  // std::map orders its keys by bytes, as the file wants.
  put(h, static_cast<std::uint16_t>(info.Constants.size()));
  for (const auto& [name, value] : info.Constants) {
    putText(h, name);
    put(h, value);
  }
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  put(out, static_cast<std::uint32_t>(h.size()));
  out.insert(out.end(), h.begin(), h.end());
  return out;
}

std::vector<std::uint8_t> encodePatch(double start, double end, std::uint32_t files, std::int64_t filesAt) {
  std::vector<std::uint8_t> out(kPatchSize);
  std::memcpy(out.data(), &start, 8);
  std::memcpy(out.data() + 8, &end, 8);
  std::memcpy(out.data() + 16, &files, 4);
  std::memcpy(out.data() + 20, &filesAt, 8);
  return out;
}

Result<std::vector<std::uint8_t>> encodeFile(const AttachedFile& file) {
  if (file.SetupData.size() > kMaxAttachedBytes || file.Data.size() > kMaxAttachedBytes) {
    return Fail(Errorf("recording: attached file {} is too big", base::Quote(file.Name)));
  }
  std::vector<std::uint8_t> out;
  put(out, file.Type);
  put(out, file.Compression);
  putText(out, file.Name);
  putText(out, file.DisplayName);
  put(out, static_cast<std::uint32_t>(file.SetupData.size()));
  out.insert(out.end(), file.SetupData.begin(), file.SetupData.end());
  put(out, static_cast<std::uint32_t>(file.Data.size()));
  out.insert(out.end(), file.Data.begin(), file.Data.end());
  return out;
}

Result<Header> readHeader(const File& f, const std::string& path, const std::string& id) {
  std::uint8_t head[12];
  auto n = f.ReadAt(0, head);
  if (!n) return Fail(headerError(path, "no header", n.error()));
  if (*n < sizeof(head)) return Fail(headerError(path, "no header", *n == 0 ? kEOF : kUnexpectedEOF));
  if (std::memcmp(head, kMagic.data(), kMagic.size()) != 0) return Fail(Errorf("{} is not a recording", path));
  std::uint32_t headerLen;
  std::memcpy(&headerLen, head + 8, sizeof(headerLen));
  if (headerLen > kMaxHeaderLen) return Fail(Errorf("{}: header too long", path));

  std::vector<std::uint8_t> bytes(headerLen);
  n = f.ReadAt(sizeof(head), bytes);
  if (!n) return Fail(headerError(path, "short header", n.error()));
  if (*n < bytes.size()) return Fail(headerError(path, "short header", *n == 0 ? kEOF : kUnexpectedEOF));

  Cursor c(bytes);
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
  info.UploadAllowed = c.get<std::uint8_t>() != 0;
  if (std::int64_t at = c.get<std::int64_t>(); at != 0) info.RecordedAt = base::WallTime(std::chrono::seconds(at));
  info.SimDate = c.get<std::int64_t>();
  if (version >= 3) {
    info.SessionWeather = getWeather(c);
  } else {
    c.skip(kOldWeatherSize);
  }
  std::uint16_t channelCount = c.get<std::uint16_t>();
  for (std::uint16_t i = 0; i < channelCount && !c.failed(); ++i) {
    std::string name = c.text();
    std::uint8_t code = c.get<std::uint8_t>();
    if (c.failed()) break;
    if (!knownType(code)) return Fail(Errorf("{}: channel {} of unknown type {}", path, base::Quote(name), code));
    info.Channels.push_back(ChannelInfo{std::move(name), static_cast<channels::Type>(code)});
  }
  if (version >= 2) {
    std::uint16_t constantCount = c.get<std::uint16_t>();
    for (std::uint16_t i = 0; i < constantCount && !c.failed(); ++i) {
      std::string name = c.text();
      double value = c.get<double>();
      if (!c.failed()) info.Constants[std::move(name)] = value;
    }
  }
  if (c.failed()) return Fail(headerError(path, "bad header", kUnexpectedEOF));

  h.dataAt = sizeof(head) + static_cast<std::uint64_t>(headerLen);
  if (filesAt < 0 || static_cast<std::uint64_t>(filesAt) < h.dataAt) return Fail(Errorf("{}: unfinished", path));
  h.filesAt = static_cast<std::uint64_t>(filesAt);
  auto size = f.Size();
  if (!size) return Fail(size.error());
  // A finished file always reaches FilesAt; a shorter one lost its end.
  if (h.filesAt > *size) {
    return Fail(Errorf("{}: truncated: the samples end at byte {}, the file has {} bytes", path, h.filesAt, *size));
  }
  return h;
}

Result<StintInfo> readStintInfo(const std::filesystem::path& path, const std::string& id) {
  auto f = File::OpenRead(path);
  if (!f) return Fail(f.error());
  auto h = readHeader(*f, path.string(), id);
  if (!h) return Fail(h.error());
  return std::move(h->info);
}

Result<recordingFile> openRecordingFile(const std::filesystem::path& path, const std::string& id) {
  auto f = File::OpenRead(path);
  if (!f) return Fail(f.error());
  auto h = readHeader(*f, path.string(), id);
  if (!h) return Fail(h.error());
  auto size = f->Size();
  if (!size) return Fail(size.error());
  return recordingFile(std::move(*f), std::move(*h), *size);
}

recordingFile::recordingFile(File f, Header header, std::uint64_t size)
    : path_(f.Path()),
      f_(std::move(f)),
      info_(std::move(header.info)),
      dataAt_(header.dataAt),
      filesAt_(header.filesAt),
      size_(size) {}

Result<void> recordingFile::index() {
  if (indexed_) return {};
  std::vector<blockInfo> blocks;
  std::uint64_t pos = dataAt_;
  while (pos < filesAt_) {
    std::uint8_t head[16];
    auto n = f_.ReadAt(pos, head);
    if (!n) return Fail(Wrap(n.error(), fmt::format("{}: block at byte {}", path_, pos)));
    if (*n < sizeof(head)) {
      Error cause = *n == 0 ? kEOF : kUnexpectedEOF;
      return Fail(Wrap(cause, fmt::format("{}: block at byte {}", path_, pos)));
    }
    if (std::memcmp(head, "BLK1", 4) != 0) return Fail(Errorf("{}: damaged at byte {}", path_, pos));
    blockInfo b;
    b.offset = pos;
    std::memcpy(&b.count, head + 4, sizeof(b.count));
    std::memcpy(&b.first, head + 8, sizeof(b.first));
    if (b.count == 0 || b.count > kMaxBlockCount) return Fail(Errorf("{}: damaged block at byte {}", path_, pos));
    std::uint64_t end = pos + blockSize(info_.Channels, b.count);
    if (end > filesAt_) return Fail(Errorf("{}: block at byte {} runs past the samples", path_, pos));
    std::uint8_t last[8];
    n = f_.ReadAt(pos + 8ull * b.count, last);
    if (!n) return Fail(n.error());
    if (*n < sizeof(last)) return Fail(kUnexpectedEOF);
    std::memcpy(&b.last, last, sizeof(b.last));
    blocks.push_back(b);
    pos = end;
  }
  blocks_ = std::move(blocks);
  indexed_ = true;
  return {};
}

Result<decodedBlock> recordingFile::readBlock(std::size_t i, std::span<const int> wanted) const {
  const blockInfo& b = blocks_[i];
  std::vector<std::uint8_t> bytes(blockSize(info_.Channels, b.count));
  auto n = f_.ReadAt(b.offset, bytes);
  if (!n) return Fail(n.error());
  // The index only lists blocks inside the file as it was opened; a short
  // read means the file changed since, and zeros would be invented samples.
  if (*n < bytes.size()) return Fail(Wrap(kUnexpectedEOF, fmt::format("{}: block at byte {}", path_, b.offset)));

  decodedBlock out;
  out.times.resize(b.count);
  std::memcpy(out.times.data(), bytes.data() + 8, 8ull * b.count);
  std::vector<std::uint64_t> columnAt(info_.Channels.size());
  std::uint64_t at = 8 + 8ull * b.count;
  for (std::size_t c = 0; c < info_.Channels.size(); ++c) {
    columnAt[c] = at;
    at += valueSize(info_.Channels[c].Type) * b.count;
  }
  out.values.reserve(wanted.size());
  for (int w : wanted) {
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
    if (len > r.Remaining(size_)) return Fail(kUnexpectedEOF);
    return {};
  };
  for (std::int64_t i = 0; i < info_.Files; ++i) {
    AttachedFile file;
    std::uint32_t len = 0;
    Result<void> ok = r.Read({reinterpret_cast<std::uint8_t*>(&file.Type), sizeof(file.Type)});
    if (ok) ok = r.Read({reinterpret_cast<std::uint8_t*>(&file.Compression), sizeof(file.Compression)});
    if (ok) ok = readText(file.Name);
    if (ok) ok = readText(file.DisplayName);
    if (ok) ok = readCount(len);
    if (ok) {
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

void recordingFile::close() { (void)f_.Close(); }

}  // namespace kivo::recording
