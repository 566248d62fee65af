#include "pkg/recording/write_behind.h"

#include <fcntl.h>

#include <mutex>
#include <system_error>

namespace kivo::recording {

namespace {

constexpr std::uint64_t kHandOverBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kSyncBytes = std::uint64_t{8} << 20;

}  // namespace

void WriteBehind::Grew(std::uint64_t size) {
  if (size - handed_ >= kHandOverBytes) {
    // Only a hint: where the system can't, the syncs write it all.
    (void)::sync_file_range(file_.Descriptor(), static_cast<off_t>(handed_), static_cast<off_t>(size - handed_),
                            SYNC_FILE_RANGE_WRITE);
    handed_ = size;
  }
  if (size - synced_ < kSyncBytes || task_.Running()) return;
  synced_ = size;
  // A sync that can't start (no thread to be had) leaves its bytes to the
  // next one, or the closing sync.
  try {
    (void)task_.Start([this](const Context&) {
      auto synced = file_.Sync();
      if (synced) return;
      std::lock_guard lock(mu_);
      if (!err_) err_ = std::move(synced.error());
    });
  } catch (const std::system_error&) {
  }
}

Result<void> WriteBehind::Finish() {
  task_.Stop();
  std::lock_guard lock(mu_);
  if (err_) return Fail(*err_);
  return {};
}

}  // namespace kivo::recording
