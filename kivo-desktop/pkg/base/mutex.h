// The mutex and condition variable of a class whose members say what guards
// them (KIVO_GUARDED_BY). In the build they are std::mutex and
// std::condition_variable. scripts/check-thread-safety.sh defines
// KIVO_CHECK_THREAD_SAFETY, where the mutex is a wrapper carrying clang's
// capability attributes (libstdc++'s std::mutex carries none), std::lock_guard,
// std::scoped_lock and std::unique_lock of it are annotated to match, and the
// condition variable is one that waits on such a lock. Lock them as usual:
// `std::lock_guard lock(mu_);`.
#pragma once

#include <condition_variable>
#include <mutex>

#include "pkg/base/thread_annotations.h"

namespace kivo::base {

#if !defined(KIVO_CHECK_THREAD_SAFETY)

using Mutex = std::mutex;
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

#endif
