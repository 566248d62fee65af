// Lock annotations that clang's -Wthread-safety checks
// (scripts/check-thread-safety.sh); other compilers ignore them. A mutex
// they name is a base::Mutex, base::SharedMutex or base::RecursiveMutex
// (pkg/base/mutex.h).
#pragma once

#if defined(__clang__)
#define KIVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIVO_THREAD_ANNOTATION(x)
#endif

// The member is read and written only with the mutex `x` held.
#define KIVO_GUARDED_BY(x) KIVO_THREAD_ANNOTATION(guarded_by(x))
// The function (or a condition variable's predicate) is called with the
// mutexes held.
#define KIVO_REQUIRES(...) KIVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function is called with the shared mutexes held, shared or exclusive.
#define KIVO_REQUIRES_SHARED(...) KIVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function unlocks and locks again a std::unique_lock it was passed,
// which clang's analysis cannot follow.
#define KIVO_NO_THREAD_SAFETY_ANALYSIS KIVO_THREAD_ANNOTATION(no_thread_safety_analysis)

// For lock types themselves.
#define KIVO_CAPABILITY(x) KIVO_THREAD_ANNOTATION(capability(x))
#define KIVO_SCOPED_CAPABILITY KIVO_THREAD_ANNOTATION(scoped_lockable)
#define KIVO_ACQUIRE(...) KIVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KIVO_RELEASE(...) KIVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KIVO_TRY_ACQUIRE(...) KIVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KIVO_ACQUIRE_SHARED(...) KIVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define KIVO_RELEASE_SHARED(...) KIVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define KIVO_TRY_ACQUIRE_SHARED(...) KIVO_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
