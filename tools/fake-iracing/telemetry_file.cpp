/*
 * Writes a telemetry file under an exclusive lock held from Create until Finish closes it. Append
 * counts the records, and Finish writes that count back into the prefix Create wrote.
 */
#include "telemetry_file.h"

#include <utility>

#include "pkg/base/bytes.h"
#include "pkg/ibtTelemetry/writer.h"

namespace kivo::fakeiracing {

Result<BusyTelemetryFile> BusyTelemetryFile::Create(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> prefix) {
  auto file = base::File::CreateTruncate(path);
  if (!file) return Fail(std::move(file.error()));
  auto locked = file->TryLock(base::File::Lock::kExclusive);
  if (!locked) return Fail(std::move(locked.error()));
  // The inner value tells whether the lock was obtained; the outer one, whether asking failed.
  if (!*locked) return Fail(Errorf("{}: locked by another process", path.string()));
  if (auto ok = file->Write(prefix); !ok) return Fail(std::move(ok.error()));
  return BusyTelemetryFile(std::move(*file), path);
}

Result<void> BusyTelemetryFile::Append(std::span<const std::uint8_t> record) {
  if (!file_.IsOpen()) return Fail(Errorf("{}: already finished", path_.string()));
  if (auto ok = file_.Write(record); !ok) return ok;
  ++records_;
  return {};
}

Result<void> BusyTelemetryFile::Finish() {
  // A second Finish succeeds and does nothing.
  if (!file_.IsOpen()) return {};
  std::vector<std::uint8_t> count;
  base::ByteWriter(count).I32LE(records_);
  // If this write fails the file stays open and locked.
  if (auto ok = file_.WriteAt(ibtTelemetry::kRecordCountOffset, count); !ok) return ok;
  return file_.Close();
}

Result<bool> IsBusy(const std::filesystem::path& path) {
  auto file = base::File::OpenRead(path);
  if (!file) return Fail(std::move(file.error()));
  auto locked = file->TryLock(base::File::Lock::kShared);
  if (!locked) return Fail(std::move(locked.error()));
  // A shared lock is refused only while someone holds an exclusive one.
  return !*locked;
}

}  // namespace kivo::fakeiracing
