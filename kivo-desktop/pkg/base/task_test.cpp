/*
 * Takes a Task through starting, stopping, restarting and destruction, both from outside and from
 * its own body. Bodies report back through atomics and promises that the test's thread reads.
 * Where a body acts on its own task, a mutex held by the test can keep it back until Start has
 * returned.
 */
#include "pkg/base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/base/mutex.h"

namespace kivo::base {
namespace {

using namespace std::chrono_literals;

// A body that runs until its context ends, then marks that it returned.
struct Probe {
  std::atomic<bool> started = false;
  std::atomic<bool> returned = false;
  // Not atomic: the body's thread writes it, so read it after a Stop has joined that thread.
  std::optional<Error> err;

  Task::Body Body() {
    return [this](const Context& ctx) {
      started = true;
      ctx.Wait();
      err = ctx.Err();
      // Still running a little after the cancel, so a Stop that does not wait is seen.
      std::this_thread::sleep_for(20ms);
      returned = true;
    };
  }
};

TEST(TaskTest, StopIsSafeInEveryState) {
  Task idle;
  idle.Stop();
  idle.Stop();
  EXPECT_FALSE(idle.Running());

  Probe probe;
  Task task(probe.Body());
  // True at once, even if the thread has not reached the body yet, because Start itself sets the
  // state Running reads.
  EXPECT_TRUE(task.Running());
  task.Stop();
  EXPECT_TRUE(probe.returned);
  EXPECT_FALSE(task.Running());
  ASSERT_TRUE(probe.err.has_value());
  EXPECT_TRUE(Is(*probe.err, kCanceled));
  task.Stop();

  Probe again;
  ASSERT_TRUE(task.Start(again.Body()));
  EXPECT_TRUE(task.Running());
  task.Stop();
  EXPECT_TRUE(again.returned);
}

TEST(TaskTest, EveryConcurrentStopWaitsForTheBody) {
  Probe probe;
  Task task(probe.Body());
  std::atomic<int> returnedFirst = 0;
  std::vector<std::jthread> stoppers;
  for (int i = 0; i < 4; ++i) {
    stoppers.emplace_back([&] {
      task.Stop();
      // A Stop that came back early would find returned still false during the body's 20 ms sleep,
      // and the count would fall short of 4.
      if (probe.returned) ++returnedFirst;
    });
  }
  // Destroying the jthreads joins them, so the count is final.
  stoppers.clear();
  EXPECT_EQ(returnedFirst, 4);
}

TEST(TaskTest, DestructionWithoutStopEndsTheBody) {
  Probe probe;
  {
    Task task(probe.Body());
    while (!probe.started) std::this_thread::yield();
  }
  EXPECT_TRUE(probe.returned);
}

TEST(TaskTest, StopFromTheBodyCancelsWithoutWaitingForItself) {
  std::atomic<bool> sawCancel = false;
  Task task;
  Mutex mu;
  std::unique_lock hold(mu);
  ASSERT_TRUE(task.Start([&](const Context& ctx) {
    { std::lock_guard wait(mu); }
    task.Stop();
    sawCancel = ctx.Done();
  }));
  hold.unlock();
  // Polls because a Stop from here would cancel the context too, hiding whether the body's own
  // Stop did.
  for (int i = 0; i < 30000 && task.Running(); ++i) std::this_thread::sleep_for(1ms);
  task.Stop();
  EXPECT_TRUE(sawCancel);
}

TEST(TaskTest, StartFromTheBodyIsRefused) {
  Task task;
  std::promise<Result<void>> restarted;
  // A Start that waited for its own thread would never set the promise, so the timed wait below
  // would run out.
  ASSERT_TRUE(task.Start([&](const Context&) { restarted.set_value(task.Start([](const Context&) {})); }));
  auto result = restarted.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  Result<void> refused = result.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kStartFromBody));
  task.Stop();
  EXPECT_FALSE(task.Running());
}

TEST(TaskTest, ParentContextEndsTheBody) {
  auto [parent, cancel] = WithCancel(Context());
  Probe probe;
  Task task(parent, probe.Body());
  // The cancel may come before the thread begins; the body still runs and finds its context ended.
  cancel();
  for (int i = 0; i < 30000 && !probe.returned; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(probe.returned);
  EXPECT_FALSE(task.Running());
}

TEST(TaskTest, ABodyMayDestroyItsOwnTask) {
  std::atomic<bool> done = false;
  auto* task = new Task;
  Mutex mu;
  // Without this hold the body could delete the task while Start is still using its members.
  std::unique_lock hold(mu);
  ASSERT_TRUE(task->Start([&, task](const Context&) {
    { std::lock_guard wait(mu); }
    delete task;
    // The captures live with the thread, not in the Task, so they can still be used after the
    // delete.
    done = true;
  }));
  hold.unlock();
  for (int i = 0; i < 30000 && !done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done);
}

// As the recording store's prune does: the body's captures hold the task's
// owner, and the last hold goes on the task's own thread as it ends.
TEST(TaskTest, AnOwnerReleasedByItsTasksCapturesIsDestroyedOnThatThread) {
  struct Owner {
    Task task;
    std::promise<std::thread::id> destroyed_on;
    // Runs before the members are destroyed, so the thread is recorded before the task's
    // destructor detaches it.
    ~Owner() { destroyed_on.set_value(std::this_thread::get_id()); }
  };
  auto owner = std::make_shared<Owner>();
  std::future<std::thread::id> destroyed = owner->destroyed_on.get_future();
  std::promise<std::thread::id> body_thread;
  std::promise<void> go;
  ASSERT_TRUE(owner->task.Start([self = owner, &body_thread, ready = go.get_future().share()](const Context&) {
    body_thread.set_value(std::this_thread::get_id());
    // Keeps the body, and with it self, alive until the test has dropped its own hold.
    EXPECT_EQ(ready.wait_for(30s), std::future_status::ready);
  }));
  std::future<std::thread::id> started = body_thread.get_future();
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  const std::thread::id ran_on = started.get();
  // Must come before go is set: otherwise the body could end first and leave the last hold, and
  // the destruction, to the test's thread.
  owner.reset();
  go.set_value();
  ASSERT_EQ(destroyed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(destroyed.get(), ran_on);
}

}  // namespace
}  // namespace kivo::base
