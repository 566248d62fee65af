// The stint file (".rec"): the magic "KVOREC01", a u32 header length, the
// header (version 3 is written, 1 to 3 are read), the samples in "BLK1"
// blocks and the attached-file records. All numbers are little-endian.
//
// The file is written front to back once and its header patched once; a
// recordingFile reads it and is used by one task at a time (the store keeps
// each one under its stint's lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/recording/file_io.h"
#include "pkg/recording/stint_info.h"

namespace kivo::recording {

inline constexpr std::string_view kMagic = "KVOREC01";
inline constexpr std::uint16_t kVersion = 3;
// File offset and size of the header area patched once a stint is finished:
// Start, End, Files and FilesAt.
inline constexpr std::uint64_t kPatchAt = 14;
inline constexpr std::size_t kPatchSize = 28;
inline constexpr std::uint32_t kMaxHeaderLen = 1 << 20;
inline constexpr std::uint32_t kMaxBlockCount = 65536;
inline constexpr std::uint64_t kMaxAttachedBytes = 1ull << 30;

// Text as the file stores it: at most 65535 bytes, cut so that no UTF-8
// character is split.
std::string_view cutText(std::string_view text);

// Magic, header length and header for `info`, with Start, End, Files and
// FilesAt as zeros. Fails with "recording: too many channels", "recording:
// channel %q has no type" or "recording: too many constants".
Result<std::vector<std::uint8_t>> encodeFileStart(const StintInfo& info);

// The 28 bytes written at kPatchAt once the stint is finished.
std::vector<std::uint8_t> encodePatch(double start, double end, std::uint32_t files, std::int64_t filesAt);

// One attached-file record. Fails when SetupData or Data is above the 1 GiB
// that readers accept.
Result<std::vector<std::uint8_t>> encodeFile(const AttachedFile& file);

struct blockInfo {
  std::uint64_t offset = 0;  // file offset of the block
  std::uint32_t count = 0;
  double first = 0;
  double last = 0;
};

struct decodedBlock {
  std::vector<double> times;
  // One column per wanted channel, in the order asked; empty for -1.
  std::vector<std::vector<double>> values;
};

struct Header {
  StintInfo info;
  std::uint64_t dataAt = 0;
  std::uint64_t filesAt = 0;
};

// Reads the header of an open file from offset 0; `path` serves the messages
// and `id` becomes info.ID. Every count and offset is checked against the
// header's or the file's size before use.
Result<Header> readHeader(const base::File& f, const std::string& path, const std::string& id);

Result<StintInfo> readStintInfo(const std::filesystem::path& path, const std::string& id);

// One open stint file with its block index.
class recordingFile {
 public:
  recordingFile(base::File f, Header header, std::uint64_t size);

  const StintInfo& info() const { return info_; }
  const std::vector<blockInfo>& blocks() const { return blocks_; }
  bool isOpen() const { return f_.IsOpen(); }

  // Builds the block index once; a failed walk leaves it empty.
  Result<void> index();
  // Decodes block i of the index for the wanted channel indexes (-1 for a
  // channel the file lacks). REQUIRES: index() succeeded, i < blocks().size().
  Result<decodedBlock> readBlock(std::size_t i, std::span<const int> wanted) const;
  // The attached files; on a damaged record, those before it and the error.
  std::vector<AttachedFile> files(std::optional<Error>& err) const;
  void close();

 private:
  std::string path_;
  base::File f_;
  StintInfo info_;
  std::uint64_t dataAt_;
  std::uint64_t filesAt_;
  std::uint64_t size_;
  std::vector<blockInfo> blocks_;
  bool indexed_ = false;
};

Result<recordingFile> openRecordingFile(const std::filesystem::path& path, const std::string& id);

}  // namespace kivo::recording
