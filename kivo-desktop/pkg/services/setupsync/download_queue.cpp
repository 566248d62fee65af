/*
 * Moves entries from a waiting list through a single held slot to a blocking receiver. Adding an
 * entry or receiving one refills an empty slot through HoldHead, and watchers are woken whenever
 * that happens.
 */
#include "pkg/services/setupsync/download_queue.h"

#include "pkg/base/waiter.h"

namespace kivo::setupsync {

bool DownloadQueue::HoldHead() {
  if (held_ || items_.empty()) return false;
  held_ = std::move(items_.front());
  items_.pop_front();
  return true;
}

void DownloadQueue::Enqueue(Entry file) {
  bool woke = false;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(file));
    woke = HoldHead();
  }
  // Called after the lock is released, since a watcher that checks Ready needs mu_ itself.
  if (woke) WakeWatchers();
}

void DownloadQueue::Prepend(Entry file) {
  bool woke = false;
  {
    std::lock_guard lock(mu_);
    items_.push_front(std::move(file));
    woke = HoldHead();
  }
  if (woke) WakeWatchers();
}

std::optional<DownloadQueue::Entry> DownloadQueue::Dequeue() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  auto head = std::move(items_.front());
  items_.pop_front();
  return head;
}

void DownloadQueue::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

bool DownloadQueue::IsEmpty() const {
  std::lock_guard lock(mu_);
  return items_.empty();
}

bool DownloadQueue::Ready() const {
  std::lock_guard lock(mu_);
  return held_.has_value();
}

std::optional<DownloadQueue::Entry> DownloadQueue::Receive(const Context& ctx) {
  base::Waiter waiter;
  waiter.Add(*this);
  waiter.Add(ctx.DoneSource());
  for (;;) {
    bool woke = false;
    std::optional<Entry> got;
    {
      std::lock_guard lock(mu_);
      if (held_) {
        got = std::move(held_);
        // A moved-from optional still counts as holding a value, so without this reset HoldHead
        // would refuse to refill the slot.
        held_.reset();
        woke = HoldHead();
      }
    }
    if (got) {
      if (woke) WakeWatchers();
      return got;
    }
    // Checked after the slot, so a held entry is still delivered when the context has already
    // ended.
    if (ctx.Done()) return std::nullopt;
    waiter.Wait();
  }
}

}  // namespace kivo::setupsync
