// The two binary messages telemetry upload sends to the member service: the
// lap upload record (one per lap) and the session-file upload (one per file
// of a stint). Heads are big-endian; the samples inside the telemetry keep
// the lap telemetry format's little-endian order. Pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/kivotelemetry/lap.h"

namespace kivo::telemetryupload {

using kivotelemetry::Bytes;

inline constexpr std::string_view kContentType = "application/x.kivo.telemetry";
inline constexpr std::string_view kUploadPath = "member/telemetry/v2/upload";
inline constexpr std::string_view kSessionFilesPath = "member/telemetry/v2/upload-session-files";

inline constexpr std::uint16_t kRecordVersion = 3;
inline constexpr std::uint8_t kTelemetryCompression = 2;
inline constexpr std::uint16_t kSessionFileVersion = 1;
inline constexpr std::size_t kFileUploadHeaderSize = 10;

// Head of a session-file upload.
struct FileUploadHeader {
  std::uint16_t Version = kSessionFileVersion;
  std::uint16_t SimId = 0;
  std::uint16_t CarId = 0;
  std::uint16_t TrackId = 0;
  std::uint16_t SessionIdLen = 0;
};

// Appends the lap's upload record to `buffer`. On failure nothing is
// appended. Fails rather than writing a wrapped length when the session id,
// the stint name, a file's text or the file count does not fit its 16-bit
// field, or the record its 32-bit length.
Result<void> ParseLap(Bytes& buffer, const kivotelemetry::Lap& lap, base::Logger& log);

// Checks that the bytes are one whole lap upload record as ParseLap writes
// it: its version and compression, its length the head's ContentLen, the
// texts and files its head counts inside it, and gzip telemetry (or none).
Result<void> CheckLapRecord(std::span<const std::uint8_t> record);

// The files' upload bytes, concatenated in order; fails when a file's
// lengths do not fit its head.
Result<Bytes> ParseFiles(std::span<const kivotelemetry::FileDataV2> files);

// The version-1 telemetry of the channels; empty (with a warning logged) when
// there are none. Fails on a repeated channel name or data whose length is
// not NData * DataLen.
Result<Bytes> ParseTelemetry(std::span<const kivotelemetry::ChannelWithData> channels, base::Logger& log);

// Version-1 telemetry packed to version 3 and gzip-compressed.
Result<Bytes> PackTelemetry(std::span<const std::uint8_t> telemetry);

// The session-file upload of one file; the head's SessionIdLen is taken from
// the key. Fails when the key or the file's texts are too long for their heads.
Result<Bytes> SessionFileUpload(const FileUploadHeader& ids, std::string_view session_key,
                                const kivotelemetry::FileDataV2& file);

}  // namespace kivo::telemetryupload
