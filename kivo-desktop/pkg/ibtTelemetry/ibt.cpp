/*
 * Turns the bytes of a telemetry file into an IbtTelemetry, and its raw records into numbers.
 * ReadIbtFile parses the fixed header, holds its counts and offsets against the file size, and
 * then loads the descriptors, the sub-header, the variable table and the session text. With that
 * result a caller sizes its work by RecordCount, fetches raw bytes with ReadRecords, and converts
 * them with ValueAt or ColumnAt. Both readers keep a position that ReadFull and Seek move and
 * ReadFullAt leaves alone. ReadIbtFile takes the header from the current position, so the reader
 * must stand at the start.
 */
#include "pkg/ibtTelemetry/ibt.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "pkg/base/bytes.h"
#include "pkg/irsdk/layout.h"

namespace kivo::ibtTelemetry {

// ---- file ----

Result<IbtFile> IbtFile::Open(const std::filesystem::path& path) {
  auto file = base::File::OpenRead(path);
  if (!file) return Fail(std::move(file.error()));
  return IbtFile(std::move(*file));
}

Result<void> IbtFile::ReadFull(std::span<std::uint8_t> dst) {
  auto ok = ReadFullAt(dst, pos_);
  // The position moves after a complete read; a failed one leaves it where it was.
  if (ok) pos_ += static_cast<std::int64_t>(dst.size());
  return ok;
}

Result<void> IbtFile::ReadFullAt(std::span<std::uint8_t> dst, std::int64_t offset) {
  if (offset < 0) return Fail("ibtTelemetry: negative offset");
  auto n = file_.ReadAt(static_cast<std::uint64_t>(offset), dst);
  if (!n) return Fail(std::move(n.error()));
  // A short read is an error here, not a partial success. ReadIbtFile looks for this sentinel to
  // tell a cut-off header from other failures.
  if (*n < dst.size()) return Fail(base::kUnexpectedEOF);
  return {};
}

Result<void> IbtFile::Seek(std::int64_t offset) {
  if (offset < 0) return Fail("ibtTelemetry: negative offset");
  pos_ = offset;
  return {};
}

Result<std::int64_t> IbtFile::Size() {
  auto size = file_.Size();
  if (!size) return Fail(std::move(size.error()));
  return static_cast<std::int64_t>(*size);
}

Result<void> BytesReader::ReadFull(std::span<std::uint8_t> dst) {
  auto ok = ReadFullAt(dst, pos_);
  if (ok) pos_ += static_cast<std::int64_t>(dst.size());
  return ok;
}

Result<void> BytesReader::ReadFullAt(std::span<std::uint8_t> dst, std::int64_t offset) {
  const auto size = static_cast<std::int64_t>(bytes_.size());
  if (offset < 0) return Fail("ibtTelemetry: negative offset");
  // Comparing with size - offset, which is not negative once offset <= size, avoids a sum that
  // could overflow. With 100 bytes, offset 96 and 8 wanted, 8 > 4 gives the end-of-file error.
  if (offset > size || static_cast<std::int64_t>(dst.size()) > size - offset) return Fail(base::kUnexpectedEOF);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (dst.empty()) return {};
  std::memcpy(dst.data(), bytes_.data() + offset, dst.size());
  return {};
}

Result<void> BytesReader::Seek(std::int64_t offset) {
  if (offset < 0) return Fail("ibtTelemetry: negative offset");
  // A position past the end is accepted here; the next ReadFull then fails with kUnexpectedEOF.
  pos_ = offset;
  return {};
}

// ---- reading ----

namespace {

using irsdk::RangeFits;

// Ten 32-bit fields, as ParseHeader reads them.
constexpr std::int64_t kHeaderBytes = 40;
// Descriptors start 8 bytes after the parsed header ends. Four of them, 48 + 4 x 16, reach exactly
// to the disk sub-header at 112.
constexpr std::int64_t kDescriptorStart = 48;
constexpr std::int64_t kDescriptorBytes = 16;
constexpr std::int64_t kDiskSubHeaderAt = 112;
constexpr std::int64_t kDiskSubHeaderBytes = 32;
// Four 32-bit integers, then 32, 64 and 32 bytes of text: 16 + 128 = 144.
constexpr std::int64_t kVarHeaderBytes = 144;
// Header versions the sim has written are small; text at the start of a
// file never reads as one.
constexpr std::int32_t kMaxVersion = 255;

// The message carries the numbers, while the cause lets callers still match the error with
// Is(error, kDamaged).
Error Damaged(std::string_view what, std::int64_t offset, std::int64_t length, std::int64_t size) {
  return Error(fmt::format("{}: {} at offset {}, {} bytes, does not fit a file of {} bytes", kDamaged.message(), what,
                           offset, length, size))
      .WithCause(kDamaged);
}

// Fixed-size parts: the reads of a buffer of the right size cannot fail.
Header ParseHeader(std::span<const std::uint8_t> b) {
  base::ByteReader r(b);
  Header h;
  // The list is in file order, which need not be the order a reader would guess: SessionInfoLen,
  // the fifth, sits at byte 16 and BufLen, the tenth, at byte 36.
  for (std::int32_t* field : {&h.Version, &h.Status, &h.TickRate, &h.SessionInfoUpdate, &h.SessionInfoLen,
                              &h.SessionInfoOffset, &h.NumVars, &h.VarHeaderOffset, &h.NumBuf, &h.BufLen}) {
    *field = r.I32LE().value_or(0);
  }
  return h;
}

DiskSubHeader ParseDiskSubHeader(std::span<const std::uint8_t> b) {
  base::ByteReader r(b);
  DiskSubHeader d;
  d.SessionStartDate = r.U64LE().value_or(0);
  d.SessionStartTime = r.F64LE().value_or(0);
  d.SessionEndTime = r.F64LE().value_or(0);
  d.SessionLapCount = r.I32LE().value_or(0);
  d.SessionRecordCount = r.I32LE().value_or(0);
  return d;
}

// Every region the reader will touch, checked before any read or allocation.
Result<void> CheckRegions(const Header& h, std::int64_t size) {
  // Checked first, so that a foreign file is reported as not telemetry rather than as damaged. A
  // text starting with "---" and a newline reads as version 0x0A2D2D2D, far above 255.
  if (h.Version < 1 || h.Version > kMaxVersion) {
    return Fail(
        Error(fmt::format("{} (header version {})", kNotTelemetry.message(), h.Version)).WithCause(kNotTelemetry));
  }
  // A negative count is taken as no descriptors, which matches the loop in ReadIbtFile that then
  // runs zero times.
  const std::int64_t numBuf = std::max(h.NumBuf, 0);
  if (!RangeFits(kDescriptorStart, kDescriptorBytes * numBuf, size)) {
    return Fail(Damaged("buffer descriptors", kDescriptorStart, kDescriptorBytes * numBuf, size));
  }
  if (!RangeFits(kDiskSubHeaderAt, kDiskSubHeaderBytes, size)) {
    return Fail(Damaged("disk sub-header", kDiskSubHeaderAt, kDiskSubHeaderBytes, size));
  }
  // Without variables the table's offset is not checked, because the table is not read. The
  // product is 64-bit: 144 x 0x7FFFFFFF is about 309 billion and would not fit in 32 bits.
  if (h.NumVars > 0 && !RangeFits(h.VarHeaderOffset, kVarHeaderBytes * h.NumVars, size)) {
    return Fail(Damaged("variable table", h.VarHeaderOffset, kVarHeaderBytes * h.NumVars, size));
  }
  // Checked even for an empty text, since ReadIbtFile reads this region in any case and casts the
  // length to an unsigned size.
  if (!RangeFits(h.SessionInfoOffset, h.SessionInfoLen, size)) {
    return Fail(Damaged("session info", h.SessionInfoOffset, h.SessionInfoLen, size));
  }
  return {};
}

// Every variable of a known type must lie inside one record; a record
// shorter than its variables would make a file of countless empty records.
Result<void> CheckVariablesFit(const IbtTelemetry& ibt) {
  for (const auto& [name, v] : ibt.VarHeaders) {
    const std::int64_t size = irsdk::ElementSize(static_cast<irsdk::VarType>(v.Type));
    // An unknown type has no element size to check with, so the variable stays in the map; ValueAt
    // and ColumnAt refuse to read it.
    if (size == 0) continue;
    // Widened to 64 bits: 0x40000000 elements of 4 bytes make 2^32, which would wrap to 0 in 32
    // bits and seem to fit.
    const std::int64_t length = size * v.Count;
    if (!RangeFits(v.Offset, length, ibt.Header.BufLen)) {
      return Fail(Error(fmt::format("{}: variable {} at offset {}, {} bytes, does not fit a record of {} bytes",
                                    kDamaged.message(), name, v.Offset, length, ibt.Header.BufLen))
                      .WithCause(kDamaged));
    }
  }
  return {};
}

// Strips NULs at both ends and keeps those in between. A field of nothing but NULs gives an empty
// string, as the first loop then runs up to the end.
std::string TrimNuls(std::span<const char> field) {
  std::size_t b = 0, e = field.size();
  while (b < e && field[b] == '\0') ++b;
  while (e > b && field[e - 1] == '\0') --e;
  return std::string(field.data() + b, e - b);
}

VarHeader ParseVarHeader(std::span<const std::uint8_t> b) {
  base::ByteReader r(b);
  VarHeader v;
  v.Type = r.I32LE().value_or(0);
  v.Offset = r.I32LE().value_or(0);
  v.Count = r.I32LE().value_or(0);
  v.CountAsTime = r.I32LE().value_or(0);
  // The texts follow the four integers: Name at 16, Desc at 16 + 32 = 48, Unit at 48 + 64 = 112.
  // The span must hold all 144 bytes, since these copies check nothing.
  std::memcpy(v.Name.data(), b.data() + 16, v.Name.size());
  std::memcpy(v.Desc.data(), b.data() + 48, v.Desc.size());
  std::memcpy(v.Unit.data(), b.data() + 112, v.Unit.size());
  return v;
}

}  // namespace

Result<IbtTelemetry> ReadIbtFile(IbtReader& reader) {
  auto size = reader.Size();
  if (!size) return Fail(std::move(size.error()));

  std::uint8_t head[kHeaderBytes];
  if (auto ok = reader.ReadFull(head); !ok) {
    // A file of 20 bytes ends here, reported as damaged with its real size; other read errors pass
    // through unchanged.
    if (Is(ok.error(), base::kUnexpectedEOF)) return Fail(Damaged("header", 0, kHeaderBytes, *size));
    return Fail(std::move(ok.error()));
  }
  IbtTelemetry ibt;
  ibt.Header = ParseHeader(head);
  const Header& h = ibt.Header;
  // Everything below depends on this check: the casts to unsigned sizes and the buffers allocated
  // from header counts.
  if (auto ok = CheckRegions(h, *size); !ok) return Fail(std::move(ok.error()));

  for (std::int32_t i = 0; i < h.NumBuf; ++i) {
    // The first 8 of a descriptor's 16 bytes are used, so each round seeks to its own start
    // instead of reading on: 48, 64, 80 and so on.
    std::uint8_t d[8];
    if (auto ok = reader.Seek(kDescriptorStart + kDescriptorBytes * i); !ok) return Fail(std::move(ok.error()));
    if (auto ok = reader.ReadFull(d); !ok) return Fail(std::move(ok.error()));
    base::ByteReader r(d);
    ibt.VarBuffers.push_back({r.I32LE().value_or(0), r.I32LE().value_or(0)});
  }

  std::uint8_t disk[kDiskSubHeaderBytes];
  // The position now depends on how many descriptors were read, so it is set anew.
  if (auto ok = reader.Seek(kDiskSubHeaderAt); !ok) return Fail(std::move(ok.error()));
  if (auto ok = reader.ReadFull(disk); !ok) return Fail(std::move(ok.error()));
  ibt.DiskSubHeader = ParseDiskSubHeader(disk);

  if (h.NumVars > 0) {
    std::vector<std::uint8_t> table(static_cast<std::size_t>(kVarHeaderBytes * h.NumVars));
    if (auto ok = reader.ReadFullAt(table, h.VarHeaderOffset); !ok) return Fail(std::move(ok.error()));
    for (std::int32_t i = 0; i < h.NumVars; ++i) {
      VarHeader v =
          ParseVarHeader(std::span(table).subspan(static_cast<std::size_t>(kVarHeaderBytes * i), kVarHeaderBytes));
      // When two entries trim to the same name the later one wins, so the map can hold fewer
      // entries than NumVars.
      ibt.VarHeaders.insert_or_assign(TrimNuls(v.Name), v);
    }
  }
  if (auto ok = CheckVariablesFit(ibt); !ok) return Fail(std::move(ok.error()));

  std::string raw(static_cast<std::size_t>(h.SessionInfoLen), '\0');
  if (auto ok = reader.ReadFullAt(base::AsWritableBytes(raw), h.SessionInfoOffset); !ok) {
    return Fail(std::move(ok.error()));
  }
  auto info = irsdk::DecodeSessionInfo(irsdk::CleanSessionInfo(raw));
  // Session text that cannot be decoded fails the whole read, even though the binary parts were
  // fine.
  if (!info) return Fail(std::move(info.error()));
  ibt.SessionInfo = std::move(*info);
  return ibt;
}

std::int64_t RecordCount(const IbtTelemetry& ibt, std::int64_t fileSize) {
  // Also keeps the division below from a zero or negative record length.
  if (ibt.VarBuffers.empty() || ibt.Header.BufLen <= 0) return 0;
  std::int64_t start = ibt.VarBuffers.front().BufOffset;
  if (start < 0 || start > fileSize) return 0;
  // Integer division drops the partial record: a file of 1000 bytes with records of 250 from
  // offset 400 gives 600 / 250 = 2.
  return (fileSize - start) / ibt.Header.BufLen;
}

Result<void> ReadRecords(IbtReader& reader, const IbtTelemetry& ibt, std::int64_t first, std::int64_t count,
                         std::vector<std::uint8_t>& out) {
  auto size = reader.Size();
  if (!size) return Fail(std::move(size.error()));
  const std::int64_t total = RecordCount(ibt, *size);
  // An empty range right at the end is allowed. Of 390 records, first 390 with count 0 passes,
  // while first 389 with count 2 fails because 2 > 1.
  if (first < 0 || count < 0 || first > total || count > total - first) {
    return Fail(Errorf("ibtTelemetry: records {}..{} lie outside the file's {} records", first, first + count, total));
  }
  const std::int64_t len = ibt.Header.BufLen;
  // Resized before the read, so after a failed read the contents of `out` must not be used.
  out.resize(static_cast<std::size_t>(count * len));
  // Returns before front() is touched: a file without descriptors has 0 records and gets this far
  // with count 0.
  if (count == 0) return {};
  return reader.ReadFullAt(out, ibt.VarBuffers.front().BufOffset + first * len);
}

namespace {

// A little-endian 4- or 8-byte value; called for every value of every record.
template <class T>
T LoadLE(const std::uint8_t* p) {
  using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  // Copied byte by byte instead of through a cast pointer, because a variable may lie at an offset
  // that is not aligned for its type.
  U u;
  std::memcpy(&u, p, sizeof u);
  if constexpr (std::endian::native == std::endian::big) u = std::byteswap(u);
  return std::bit_cast<T>(u);
}

}  // namespace

std::optional<double> ValueAt(std::span<const std::uint8_t> record, const VarHeader& var, std::int64_t index) {
  const auto type = static_cast<irsdk::VarType>(var.Type);
  const std::int64_t size = irsdk::ElementSize(type);
  // Refuses unknown types, whose size is 0, and elements past the variable's own count, even if
  // their bytes would still lie in the record.
  if (size == 0 || index < 0 || index >= var.Count || var.Offset < 0) return std::nullopt;
  const std::int64_t at = var.Offset + index * size;
  // The span is the caller's and may be shorter than BufLen, so the check made when the file was
  // read is not enough.
  if (!RangeFits(at, size, static_cast<std::int64_t>(record.size()))) return std::nullopt;
  const std::uint8_t* p = record.data() + at;
  switch (type) {
    case irsdk::VarType::kChar:
      // The byte is taken as unsigned, so 0xFF gives 255.
      return static_cast<double>(*p);
    case irsdk::VarType::kBool:
      return *p != 0 ? 1.0 : 0.0;
    case irsdk::VarType::kInt:
      return static_cast<double>(LoadLE<std::int32_t>(p));
    case irsdk::VarType::kBitField:
      // Unsigned as well: with the top bit alone set the result is 2147483648, not a negative
      // number.
      return static_cast<double>(LoadLE<std::uint32_t>(p));
    case irsdk::VarType::kFloat:
      return static_cast<double>(LoadLE<float>(p));
    case irsdk::VarType::kDouble:
      return LoadLE<double>(p);
  }
  return std::nullopt;
}

namespace {

// Checks nothing; ColumnAt must have shown that each of the out.size() records holds the value.
// bool has its own branch ahead of the one-byte case so that any nonzero byte becomes 1.
template <class T>
void WidenColumn(const std::uint8_t* p, std::size_t len, std::span<double> out) {
  for (double& v : out) {
    if constexpr (std::is_same_v<T, bool>) {
      v = *p != 0 ? 1.0 : 0.0;
    } else if constexpr (sizeof(T) == 1) {
      v = static_cast<double>(*p);
    } else {
      v = static_cast<double>(LoadLE<T>(p));
    }
    p += len;
  }
}

}  // namespace

void ColumnAt(std::span<const std::uint8_t> records, std::size_t len, const VarHeader& var, std::span<double> out) {
  const auto type = static_cast<irsdk::VarType>(var.Type);
  const std::int64_t size = irsdk::ElementSize(type);
  // Dividing gives the number of whole records in the batch: 418080 bytes at 1072 each hold 390,
  // so a column of 391 is refused as a whole rather than filled in part.
  const bool fits = size != 0 && var.Count > 0 && var.Offset >= 0 &&
                    RangeFits(var.Offset, size, static_cast<std::int64_t>(len)) &&
                    records.size() / std::max<std::size_t>(len, 1) >= out.size();
  if (!fits) {
    std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
    return;
  }
  const std::uint8_t* p = records.data() + var.Offset;
  // The type mapping must stay in step with the one in ValueAt, so that both give the same number
  // for the same bytes.
  switch (type) {
    case irsdk::VarType::kChar:
      return WidenColumn<std::uint8_t>(p, len, out);
    case irsdk::VarType::kBool:
      return WidenColumn<bool>(p, len, out);
    case irsdk::VarType::kInt:
      return WidenColumn<std::int32_t>(p, len, out);
    case irsdk::VarType::kBitField:
      return WidenColumn<std::uint32_t>(p, len, out);
    case irsdk::VarType::kFloat:
      return WidenColumn<float>(p, len, out);
    case irsdk::VarType::kDouble:
      return WidenColumn<double>(p, len, out);
  }
}

// strnlen stops at the field's size, so a field filled to its last byte without a NUL is returned
// whole. Unlike TrimNuls, a leading NUL gives an empty string.
std::string Text(std::span<const char> field) { return std::string(field.data(), strnlen(field.data(), field.size())); }

}  // namespace kivo::ibtTelemetry
