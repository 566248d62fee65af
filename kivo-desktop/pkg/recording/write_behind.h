// Sends a file being written on to the disk as it grows, so that the
// writer's closing sync finds little left to wait for: every MiB is handed to
// the disk at once, and every 8 MiB the file is synced on a task of its own
// (the disk then also empties its own cache while the writer goes on). The
// closing sync stays the writer's: this only moves work ahead of it.
//
// A sync's error is kept for Finish, since a file's later syncs no longer
// report an error that one sync has seen. Not thread-safe: the writer's
// thread calls it; only the syncs run on the task.
#pragma once

#include <cstdint>
#include <optional>

#include "pkg/base/error.h"
#include "pkg/base/file.h"
#include "pkg/base/mutex.h"
#include "pkg/base/task.h"
#include "pkg/base/thread_annotations.h"

namespace kivo::recording {

class WriteBehind {
 public:
  // `file` stays open until Finish or the destructor returned.
  explicit WriteBehind(base::File& file) : file_(file) {}
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  // Waits for a sync in progress.
  ~WriteBehind() { task_.Stop(); }

  // The file holds `size` bytes now, written front to back.
  void Grew(std::uint64_t size);
  // Waits for a sync in progress; the first error a sync gave.
  Result<void> Finish();

 private:
  base::File& file_;
  std::uint64_t handed_ = 0;  // where the last hand-over to the disk ended
  std::uint64_t synced_ = 0;  // the size at the last sync's start
  base::Mutex mu_;
  std::optional<Error> err_ KIVO_GUARDED_BY(mu_);
  base::Task task_;  // last: stopped before what its syncs write goes
};

}  // namespace kivo::recording
