// The files setup sync still has to download, in order. One entry at a time
// is held ready for the download worker, outside the waiting list: the worker
// receives the held entry, then the next head becomes held. So an entry put in
// front while another is held comes after it, and Clear lets the held entry
// through. The queue never looks inside the records and keeps duplicates.
//
// Thread-safe; Receive blocks until an entry is ready or the context ends.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/base/context.h"
#include "pkg/base/mutex.h"
#include "pkg/base/waitable.h"
#include "pkg/services/setupsync/datapack.h"

namespace kivo::setupsync {

class DownloadQueue final : public base::Waitable {
 public:
  using Entry = std::shared_ptr<const FilestoreMetadata>;

  void Enqueue(Entry file);
  // Before the current head (after a held entry).
  void Prepend(Entry file);
  // Takes the head of the waiting list, bypassing the held entry.
  std::optional<Entry> Dequeue();
  // Empties the waiting list; a held entry stays.
  void Clear();
  // True when nothing waits; a held entry does not count.
  bool IsEmpty() const;

  // The held entry, once there is one; nullopt when `ctx` ends first.
  std::optional<Entry> Receive(const Context& ctx);

  // Ready when an entry is held.
  bool Ready() const override;

 private:
  // Holds the head when nothing is held. True when it did.
  bool HoldHead() KIVO_REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::deque<Entry> items_ KIVO_GUARDED_BY(mu_);
  std::optional<Entry> held_ KIVO_GUARDED_BY(mu_);
};

}  // namespace kivo::setupsync
