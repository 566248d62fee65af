// The mutexes and condition variable of a class whose members say what guards
// them (KIVO_GUARDED_BY). In the build they are std::mutex, std::shared_mutex
// and std::condition_variable. scripts/check-thread-safety.sh defines
// KIVO_CHECK_THREAD_SAFETY, where the mutexes are wrappers carrying clang's
// capability attributes (libstdc++'s mutexes carry none), std::lock_guard,
// std::scoped_lock and std::unique_lock of a Mutex, and std::unique_lock and
// std::shared_lock of a SharedMutex, are annotated to match, and the
// condition variable is one that waits on such a lock. Lock them as usual:
// `std::lock_guard lock(mu_);`, `std::shared_lock lock(sharedMu_);`.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "pkg/base/thread_annotations.h"

namespace kivo::base {

#if !defined(KIVO_CHECK_THREAD_SAFETY)

using Mutex = std::mutex;
using SharedMutex = std::shared_mutex;
using CondVar = std::condition_variable;

#else

class KIVO_CAPABILITY("mutex") Mutex {
 public:
  void lock() KIVO_ACQUIRE() { mu_.lock(); }
  void unlock() KIVO_RELEASE() { mu_.unlock(); }
  bool try_lock() KIVO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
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

using CondVar = std::condition_variable_any;

#endif

}  // namespace kivo::base

#if defined(KIVO_CHECK_THREAD_SAFETY)

template <>
class KIVO_SCOPED_CAPABILITY std::lock_guard<kivo::base::Mutex> {
 public:
  using mutex_type = kivo::base::Mutex;
  explicit lock_guard(mutex_type& mu) KIVO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;
  ~lock_guard() KIVO_RELEASE() { mu_.unlock(); }

 private:
  mutex_type& mu_;
};

template <>
class KIVO_SCOPED_CAPABILITY std::scoped_lock<kivo::base::Mutex> {
 public:
  using mutex_type = kivo::base::Mutex;
  explicit scoped_lock(mutex_type& mu) KIVO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  scoped_lock(const scoped_lock&) = delete;
  scoped_lock& operator=(const scoped_lock&) = delete;
  ~scoped_lock() KIVO_RELEASE() { mu_.unlock(); }

 private:
  mutex_type& mu_;
};

// Held from construction to destruction, but for the Unlock-Lock spans a
// condition variable's wait makes.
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
  bool owns_lock() const { return owns_; }

 private:
  mutex_type& mu_;
  bool owns_ = false;
};

// A SharedMutex is held exclusively or shared from construction to
// destruction; no condition variable waits on it.
template <>
class KIVO_SCOPED_CAPABILITY std::unique_lock<kivo::base::SharedMutex> {
 public:
  using mutex_type = kivo::base::SharedMutex;
  explicit unique_lock(mutex_type& mu) KIVO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;
  ~unique_lock() KIVO_RELEASE() { mu_.unlock(); }

 private:
  mutex_type& mu_;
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

#endif
