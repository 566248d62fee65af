/*
 * Runs jobs that block until released or cancelled, and checks how a TaskGroup limits, counts and
 * joins them. The counters in Jobs are shared with the job threads and show how many bodies began
 * and finished.
 */
#include "pkg/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/base/waiter.h"

namespace kivo::base {
namespace {

using namespace std::chrono_literals;

// Jobs that run until they are let go or their context ends.
struct Jobs {
  ContextWithCancel release = WithCancel(Context());
  std::atomic<int> started = 0;
  std::atomic<int> returned = 0;

  Task::Body Body() {
    // The body keeps a pointer to this Jobs, which must outlive the threads running it.
    return [this](const Context& ctx) {
      ++started;
      Waiter waiter;
      waiter.Add(ctx.DoneSource());
      waiter.Add(release.ctx.DoneSource());
      waiter.Wait();
      ++returned;
    };
  }
};

// Polls `done` for up to 30 s: the jobs' threads end on their own schedule.
template <typename Done>
bool Eventually(Done done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(TaskGroupTest, StopEndsAndJoinsEveryJobAndRefusesLaterOnes) {
  Jobs jobs;
  TaskGroup group(4);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(group.Start(jobs.Body()));
  ASSERT_TRUE(Eventually([&] { return jobs.started == 3; }));
  group.Stop();
  // Read without polling, as Stop has already joined the threads.
  EXPECT_EQ(jobs.returned, 3);
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_FALSE(group.Start(jobs.Body()));
  group.Stop();
}

TEST(TaskGroupTest, TheDestructorEndsTheJobs) {
  Jobs jobs;
  {
    TaskGroup group(2);
    ASSERT_TRUE(group.Start(jobs.Body()));
    ASSERT_TRUE(Eventually([&] { return jobs.started == 1; }));
  }
  EXPECT_EQ(jobs.returned, 1);
}

TEST(TaskGroupTest, AtMostTheLimitRunAndAnEndedJobFreesItsPlace) {
  Jobs jobs;
  TaskGroup group(2);
  ASSERT_TRUE(group.Start(jobs.Body()));
  ASSERT_TRUE(group.Start(jobs.Body()));
  EXPECT_FALSE(group.Start(jobs.Body()));
  EXPECT_EQ(group.Running(), 2u);

  jobs.release.cancel();
  // Ended tasks stop counting here but stay in the group's list until the next Start sweeps them
  // out.
  ASSERT_TRUE(Eventually([&] { return group.Running() == 0; }));
  // Destroyed before the group, so the Stop below has to join its jobs first.
  Jobs more;
  EXPECT_TRUE(group.Start(more.Body()));
  EXPECT_TRUE(group.Start(more.Body()));
  EXPECT_FALSE(group.Start(more.Body()));
  group.Stop();
  // Still 2: the refused third Start never ran its body.
  EXPECT_EQ(jobs.started, 2);
  EXPECT_EQ(more.returned, 2);
}

}  // namespace
}  // namespace kivo::base
