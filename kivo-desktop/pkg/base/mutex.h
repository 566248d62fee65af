// The locks of every program in the tree, and the condition variable that
// waits on them. A class's members say what guards them (KIVO_GUARDED_BY);
// these types carry clang's capability attributes, which libstdc++'s
// mutexes lack, so scripts/check-thread-safety.sh checks the very types the
// build runs. Lock them as usual: `std::lock_guard lock(mu_);`,
// `std::unique_lock lock(mu_);`, `std::shared_lock lock(sharedMu_);`. The
// standard scoped locks of these types are specialised below to carry the
// attributes too; they give only what the tree uses (no deferred, adopted
// or moved locks).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "pkg/base/thread_annotations.h"

namespace kivo::base {

class KIVO_CAPABILITY("mutex") Mutex {
 public:
  void lock() KIVO_ACQUIRE() { mu_.lock(); }
  void unlock() KIVO_RELEASE() { mu_.unlock(); }
  bool try_lock() KIVO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Taken again by the thread that holds it; the analysis sees one level.
class KIVO_CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() KIVO_ACQUIRE() { mu_.lock(); }
  void unlock() KIVO_RELEASE() { mu_.unlock(); }
  bool try_lock() KIVO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::recursive_mutex mu_;
};

class KIVO_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() KIVO_ACQUIRE() { mu_.lock(); }
  void unlock() KIVO_RELEASE() { mu_.unlock(); }
  bool try_lock() KIVO_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() KIVO_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() KIVO_RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() KIVO_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Waits on a std::unique_lock of a Mutex.
using CondVar = std::condition_variable_any;

// The body of the lock_guard and scoped_lock specialisations.
template <class M>
class KIVO_SCOPED_CAPABILITY HeldLock {
 public:
  explicit HeldLock(M& mu) KIVO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() KIVO_RELEASE() { mu_.unlock(); }

 private:
  M& mu_;
};

}  // namespace kivo::base

template <>
class KIVO_SCOPED_CAPABILITY std::lock_guard<kivo::base::Mutex> : public kivo::base::HeldLock<kivo::base::Mutex> {
 public:
  using mutex_type = kivo::base::Mutex;
  explicit lock_guard(mutex_type& mu) KIVO_ACQUIRE(mu) : HeldLock(mu) {}
  ~lock_guard() KIVO_RELEASE() = default;
};

template <>
class KIVO_SCOPED_CAPABILITY std::lock_guard<kivo::base::RecursiveMutex>
    : public kivo::base::HeldLock<kivo::base::RecursiveMutex> {
 public:
  using mutex_type = kivo::base::RecursiveMutex;
  explicit lock_guard(mutex_type& mu) KIVO_ACQUIRE(mu) : HeldLock(mu) {}
  ~lock_guard() KIVO_RELEASE() = default;
};

template <>
class KIVO_SCOPED_CAPABILITY std::scoped_lock<kivo::base::Mutex> : public kivo::base::HeldLock<kivo::base::Mutex> {
 public:
  using mutex_type = kivo::base::Mutex;
  explicit scoped_lock(mutex_type& mu) KIVO_ACQUIRE(mu) : HeldLock(mu) {}
  ~scoped_lock() KIVO_RELEASE() = default;
};

// Two at once, always in address order, so two threads taking the same two
// cannot each hold the one the other waits for.
template <>
class KIVO_SCOPED_CAPABILITY std::scoped_lock<kivo::base::Mutex, kivo::base::Mutex> {
 public:
  scoped_lock(kivo::base::Mutex& a, kivo::base::Mutex& b) KIVO_ACQUIRE(a, b)
      : first_(std::less<>{}(&a, &b) ? a : b), second_(std::less<>{}(&a, &b) ? b : a) {
    first_.lock();
    second_.lock();
  }
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;
  ~scoped_lock() KIVO_RELEASE() {
    second_.unlock();
    first_.unlock();
  }

 private:
  kivo::base::Mutex& first_;
  kivo::base::Mutex& second_;
};

// Held from construction to destruction, but for the unlock-lock spans of
// its own calls and of a condition variable's wait.
template <>
class KIVO_SCOPED_CAPABILITY std::unique_lock<kivo::base::Mutex> {
 public:
  using mutex_type = kivo::base::Mutex;
  explicit unique_lock(mutex_type& mu) KIVO_ACQUIRE(mu) : mu_(mu) { lock(); }
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;
  ~unique_lock() KIVO_RELEASE() {
    if (owns_) mu_.unlock();
  }
  void lock() KIVO_ACQUIRE() {
    mu_.lock();
    owns_ = true;
  }
  void unlock() KIVO_RELEASE() {
    owns_ = false;
    mu_.unlock();
  }

 private:
  mutex_type& mu_;
  bool owns_ = false;
};

// A SharedMutex is held exclusively or shared from construction to
// destruction; no condition variable waits on it.
template <>
class KIVO_SCOPED_CAPABILITY std::unique_lock<kivo::base::SharedMutex>
    : public kivo::base::HeldLock<kivo::base::SharedMutex> {
 public:
  using mutex_type = kivo::base::SharedMutex;
  explicit unique_lock(mutex_type& mu) KIVO_ACQUIRE(mu) : HeldLock(mu) {}
  ~unique_lock() KIVO_RELEASE() = default;
};

template <>
class KIVO_SCOPED_CAPABILITY std::shared_lock<kivo::base::SharedMutex> {
 public:
  using mutex_type = kivo::base::SharedMutex;
  explicit shared_lock(mutex_type& mu) KIVO_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  shared_lock(const shared_lock&) = delete;
  shared_lock& operator=(const shared_lock&) = delete;
  ~shared_lock() KIVO_RELEASE() { mu_.unlock_shared(); }

 private:
  mutex_type& mu_;
};
