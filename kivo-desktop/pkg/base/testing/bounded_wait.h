// Bounded waits for tests, where the standard library's have none (a
// thread's join, a future's get): a wake-up under test that never comes
// fails the case at once, with a message, instead of holding the suite until
// CTest's timeout. Header-only: tests include it, the programs never do.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace kivo::base::testing {

// Generous for a loaded two-core machine.
inline constexpr std::chrono::seconds kWaitLimit{30};

// Waits up to `limit` for `future`. When it is not ready the case fails,
// naming `what`, and `unblock` (if given) runs: it must end the call the
// future waits for, as a cancel or a release does. A call still running a
// limit after that, or with nothing to unblock it, is past saving, and the
// process ends: returning would leave it running on the case's locals (and
// a std::async future's destructor waits for it).
template <class T>
void AwaitWithin(const std::future<T>& future, std::string_view what, const std::function<void()>& unblock = {},
                 std::chrono::milliseconds limit = kWaitLimit) {
  if (future.wait_for(limit) == std::future_status::ready) return;
  ADD_FAILURE() << what << " did not end within " << limit.count() << " ms";
  if (unblock) {
    unblock();
    if (future.wait_for(limit) == std::future_status::ready) return;
  }
  std::fprintf(stderr, "%.*s still runs: ending the test program\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// The value of `future` once ready, waited for as AwaitWithin does.
template <class T>
T GetWithin(std::future<T>& future, std::string_view what, const std::function<void()>& unblock = {},
            std::chrono::milliseconds limit = kWaitLimit) {
  AwaitWithin(future, what, unblock, limit);
  return future.get();
}

// A test's thread whose end is waited for with a bound. `unblock`, when
// given, must make the body return however far it got (a cancel, a close).
class Thread {
 public:
  explicit Thread(std::function<void()> body, std::function<void()> unblock = {})
      : unblock_(std::move(unblock)), returned_(done_.get_future()), thread_([this, body = std::move(body)] {
          body();
          done_.set_value();
        }) {}
  // A case that ends before Join (a failed assertion) unblocks the body first.
  ~Thread() {
    if (!thread_.joinable()) return;
    if (unblock_) unblock_();
    Join("the thread of a case that ended early");
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Joins the thread once its body has returned, waited for as AwaitWithin
  // does with the thread's `unblock`.
  void Join(std::string_view what, std::chrono::milliseconds limit = kWaitLimit) {
    if (!thread_.joinable()) return;
    AwaitWithin(returned_, what, unblock_, limit);
    thread_.join();
  }

 private:
  std::function<void()> unblock_;
  std::promise<void> done_;
  std::future<void> returned_;
  std::thread thread_;
};

}  // namespace kivo::base::testing
