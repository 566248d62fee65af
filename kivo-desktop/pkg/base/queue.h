// A bounded, closeable FIFO queue between tasks. Producers choose how a full
// queue behaves: wait, give up, or drop the oldest element.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/waitable.h"

namespace kivo::base {

template <class T>
class Queue final : public Waitable {
 public:
  // A capacity of zero or less means 1.
  explicit Queue(std::ptrdiff_t capacity) : capacity_(capacity > 0 ? static_cast<std::size_t>(capacity) : 1) {}

  // Waits for room; false when the queue is closed.
  bool Push(T value) {
    {
      std::unique_lock lock(mu_);
      space_.wait(lock, [&]() KIVO_REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    Wake();
    return true;
  }

  // False when the queue is full or closed; the value is then dropped.
  bool TryPush(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    Wake();
    return true;
  }

  // Never waits: a full queue loses its oldest element. False when closed.
  bool PushDropOldest(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        items_.pop_front();
        ++dropped_;
      }
      items_.push_back(std::move(value));
    }
    Wake();
    return true;
  }

  // Waits for an element; nothing once the queue is closed and empty.
  std::optional<T> Pop() {
    std::optional<T> value;
    {
      std::unique_lock lock(mu_);
      available_.wait(lock, [&]() KIVO_REQUIRES(mu_) { return closed_ || !items_.empty(); });
      if (items_.empty()) return std::nullopt;
      value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    space_.notify_one();
    return value;
  }

  std::optional<T> TryPop() {
    std::optional<T> value;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      value.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    space_.notify_one();
    return value;
  }

  std::vector<T> TryPopAll() {
    std::vector<T> values;
    {
      std::lock_guard lock(mu_);
      values.reserve(items_.size());
      for (T& item : items_) values.push_back(std::move(item));
      items_.clear();
    }
    space_.notify_all();
    return values;
  }

  // Wakes every waiter; later pushes fail, and what is queued can still be popped.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    space_.notify_all();
    available_.notify_all();
    WakeWatchers();
  }

  // Drops what is queued without closing.
  void Clear() {
    {
      std::lock_guard lock(mu_);
      items_.clear();
    }
    space_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  // How many elements PushDropOldest has thrown away.
  std::size_t Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

  bool Ready() const override {
    std::lock_guard lock(mu_);
    return closed_ || !items_.empty();
  }

 private:
  void Wake() {
    available_.notify_one();
    WakeWatchers();
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar available_;
  CondVar space_;
  std::deque<T> items_ KIVO_GUARDED_BY(mu_);
  std::size_t dropped_ KIVO_GUARDED_BY(mu_) = 0;
  bool closed_ KIVO_GUARDED_BY(mu_) = false;
};

}  // namespace kivo::base
