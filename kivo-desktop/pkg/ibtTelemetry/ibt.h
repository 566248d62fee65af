// Reader of the sim's telemetry files (.ibt): the header, buffer descriptors,
// disk sub-header, variable headers by name and the decoded session info.
// The records, nearly all of a file, are left to the caller; RecordCount and
// ReadRecords give it their layout. Every count and offset of the header is
// checked against the file's size before anything is read or allocated.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/file.h"
#include "pkg/irsdk/session_info.h"

namespace kivo::ibtTelemetry {

inline constexpr Sentinel kNotTelemetry{"ibtTelemetry: not an iRacing telemetry file"};
inline constexpr Sentinel kDamaged{"ibtTelemetry: telemetry file is truncated or damaged"};

struct Header {
  std::int32_t Version = 0, Status = 0, TickRate = 0, SessionInfoUpdate = 0, SessionInfoLen = 0, SessionInfoOffset = 0,
               NumVars = 0, VarHeaderOffset = 0, NumBuf = 0, BufLen = 0;
};

struct VarBuffer {
  std::int32_t TickCount = 0, BufOffset = 0;
};

struct DiskSubHeader {
  std::uint64_t SessionStartDate = 0;  // seconds since 1970-01-01 UTC
  double SessionStartTime = 0, SessionEndTime = 0;
  std::int32_t SessionLapCount = 0, SessionRecordCount = 0;
};

struct VarHeader {
  std::int32_t Type = 0, Offset = 0, Count = 0;
  std::int32_t CountAsTime = 0;  // the flag byte and its three padding bytes
  std::array<char, 32> Name{};
  std::array<char, 64> Desc{};
  std::array<char, 32> Unit{};
};

struct IbtTelemetry {
  ibtTelemetry::Header Header;
  ibtTelemetry::DiskSubHeader DiskSubHeader;
  std::vector<VarBuffer> VarBuffers;
  std::map<std::string, VarHeader> VarHeaders;    // by name, NULs trimmed from both ends
  std::optional<irsdk::SessionInfo> SessionInfo;  // absent when the text holds no document
};

// What the reader needs of its input; an open file gives it.
class IbtReader {
 public:
  virtual ~IbtReader() = default;
  // Fills all of `dst` or fails (base::kUnexpectedEOF at the end).
  virtual Result<void> ReadFull(std::span<std::uint8_t> dst) = 0;
  virtual Result<void> ReadFullAt(std::span<std::uint8_t> dst, std::int64_t offset) = 0;
  virtual Result<void> Seek(std::int64_t offset) = 0;  // from the start
  virtual Result<std::int64_t> Size() = 0;
};

// A file opened read-only.
class IbtFile final : public IbtReader {
 public:
  static Result<IbtFile> Open(const std::filesystem::path& path);
  // Reads through a file the caller has opened (and perhaps probed).
  static IbtFile FromFile(base::File file) { return IbtFile(std::move(file)); }

  Result<void> ReadFull(std::span<std::uint8_t> dst) override;
  Result<void> ReadFullAt(std::span<std::uint8_t> dst, std::int64_t offset) override;
  Result<void> Seek(std::int64_t offset) override;
  Result<std::int64_t> Size() override;

 private:
  explicit IbtFile(base::File file) : file_(std::move(file)) {}
  base::File file_;
  std::int64_t pos_ = 0;
};

// Bytes held in memory, read like a file.
class BytesReader final : public IbtReader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Result<void> ReadFull(std::span<std::uint8_t> dst) override;
  Result<void> ReadFullAt(std::span<std::uint8_t> dst, std::int64_t offset) override;
  Result<void> Seek(std::int64_t offset) override;
  Result<std::int64_t> Size() override { return static_cast<std::int64_t>(bytes_.size()); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::int64_t pos_ = 0;
};

// Reads everything but the records from the reader's start.
Result<IbtTelemetry> ReadIbtFile(IbtReader& reader);

// Whole records from the first descriptor's offset to the end of the file; a
// partly written last record is not counted.
std::int64_t RecordCount(const IbtTelemetry& ibt, std::int64_t fileSize);

// Records [first, first + count) into `out` (resized to count x BufLen).
Result<void> ReadRecords(IbtReader& reader, const IbtTelemetry& ibt, std::int64_t first, std::int64_t count,
                         std::vector<std::uint8_t>& out);

// Element `index` of a variable inside one record, as a number; nothing when
// it lies outside the record or its type is unknown.
std::optional<double> ValueAt(std::span<const std::uint8_t> record, const VarHeader& var, std::int64_t index);

// Element 0 of a variable in each of out.size() records laid `len` bytes apart
// from the start of `records`, as numbers: NaN throughout when the variable's
// type is unknown or it does not lie inside a record of `len` bytes, or when
// `records` is shorter than out.size() records. One check for the whole column
// keeps the per-value work to a load and a widening.
void ColumnAt(std::span<const std::uint8_t> records, std::size_t len, const VarHeader& var, std::span<double> out);

// The session-info record as JSON text, two-space indented.
using irsdk::ToJsonString;

// The text of a fixed field: up to its first NUL.
std::string Text(std::span<const char> field);

}  // namespace kivo::ibtTelemetry
