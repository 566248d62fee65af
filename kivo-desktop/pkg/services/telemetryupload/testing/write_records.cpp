// Writes the upload records of the sample laps into a folder, for the
// independent decoder (upload_record_check.py) to read back.
#include <cstdio>
#include <filesystem>
#include <string>

#include "pkg/base/file.h"
#include "pkg/base/logger.h"
#include "pkg/services/telemetryupload/testing/sample_laps.h"
#include "pkg/services/telemetryupload/upload_record.h"

namespace {

using namespace kivo;
using namespace kivo::telemetryupload;

// Reports the failure here, so callers only have to pass the result on.
bool Write(const std::filesystem::path& path, const Bytes& bytes) {
  auto written = base::WriteFileInPlace(path, bytes);
  if (!written) std::fprintf(stderr, "%s: %s\n", path.c_str(), written.error().message().c_str());
  return written.has_value();
}

bool WriteLap(const std::filesystem::path& path, const kivotelemetry::Lap& lap) {
  Bytes record;
  // ParseLap appends, so starting from an empty buffer makes the file exactly one record. The null
  // logger drops the warning given for a lap without channels, which is still a valid record.
  if (auto parsed = ParseLap(record, lap, *base::NullLogger()); !parsed) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), parsed.error().message().c_str());
    return false;
  }
  return Write(path, record);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  // The two bytes of each id differ, so a swapped byte order shows when read back: 0x1234 must
  // appear as 12 then 34.
  auto session_file = SessionFileUpload({.SimId = 2, .CarId = 0x1234, .TrackId = 0xBEEF}, "abc", testing::Lapfile());
  if (!session_file) {
    std::fprintf(stderr, "session file: %s\n", session_file.error().message().c_str());
    return 1;
  }
  // Stops at the first failure, leaving the later files unwritten. The exit code is then 1, while
  // wrong usage gives 2.
  const bool ok = WriteLap(folder / "empty.bin", testing::EmptyLap()) &&
                  WriteLap(folder / "full.bin", testing::FullLap()) &&
                  Write(folder / "session_file.bin", *session_file);
  return ok ? 0 : 1;
}
